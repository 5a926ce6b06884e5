// The Velkor CLI's context store, shared with the CLI: one metadata file per
// context under <root>/meta, its TLS material under <root>/tls. The store
// keeps nothing in memory; every call works on the files.
//
//   auto s = store::New(config::ContextStoreDir(), store::DefaultContextStoreConfig());
//   if (auto err = s.CreateOrUpdate(meta)) ...
//   auto all = s.List();                       // natural order of names
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "engine/cli/context/store/metadata.h"
#include "engine/cli/context/store/metadatastore.h"
#include "engine/cli/context/store/velkor_context.h"

namespace engine::cli::context::store {

class ContextStore {
 public:
  ContextStore(metadataStore meta, tlsStore tls) : meta(std::move(meta)), tls(std::move(tls)) {}

  // Writes the context (the whole record; nothing of an old file is kept).
  [[nodiscard]] base::Error CreateOrUpdate(const Metadata& meta) const { return this->meta.createOrUpdate(meta); }
  // Every context in natural order of names; empty when the store does not exist.
  [[nodiscard]] base::Result<std::vector<Metadata>> List() const { return meta.list(); }
  // The context named name; fails with an error of the not-found kind when
  // there is none.
  [[nodiscard]] base::Result<Metadata> GetMetadata(const std::string& name) const;
  // Removes the context and its TLS folder; a context that does not exist is
  // no error. Fails with "failed to remove context <name>: <cause>".
  [[nodiscard]] base::Error Remove(const std::string& name) const;

  metadataStore meta;
  tlsStore tls;
};

// A store rooted at root, typed by config. Touches nothing on disk.
ContextStore New(const std::string& root, Config config);

}  // namespace engine::cli::context::store
