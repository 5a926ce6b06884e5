/*
 * Turns context names into folder ids and passes the work to the metadata and TLS halves, which
 * sit side by side under one root.
 */
#include "engine/cli/context/store/store.h"

#include "engine/cli/config/files.h"

namespace engine::cli::context::store {

base::Result<Metadata> ContextStore::GetMetadata(const std::string& name) const {
  return meta.getByID(contextdirOf(name));
}

base::Error ContextStore::Remove(const std::string& name) const {
  // Metadata goes first; if removing it fails, the TLS folder is not touched.
  if (auto err = meta.remove(name)) return base::Wrapf(err, "failed to remove context {}", name);
  if (auto err = tls.remove(name)) return base::Wrapf(err, "failed to remove context {}", name);
  return base::Error();
}

ContextStore New(const std::string& root, Config config) {
  return ContextStore(metadataStore(config::JoinPath(root, "meta"), std::move(config)),
                      tlsStore(config::JoinPath(root, "tls")));
}

}  // namespace engine::cli::context::store
