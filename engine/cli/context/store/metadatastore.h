// The two halves of a context store on disk: the metadata files under
// R/meta and the TLS material under R/tls, one folder per context named by
// the SHA-256 of the context's name. Used through ContextStore (store.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "engine/cli/context/store/metadata.h"

namespace engine::cli::context::store {

inline constexpr const char* metaFile = "meta.json";

// A context's folder name: the 64 lower-case hexadecimal digits of the
// SHA-256 of its name.
std::string contextdirOf(const std::string& name);

class metadataStore {
 public:
  metadataStore(std::string root, Config config) : root(std::move(root)), config(std::move(config)) {}

  // Writes the context's meta.json (created with its folder, replaced
  // atomically), 0600 in a folder made 0700. Fails with the folder's, the
  // encoder's or the writer's error.
  [[nodiscard]] base::Error createOrUpdate(const Metadata& meta) const;
  // The context in folder id (relative to the root). A missing file fails
  // with "context not found: <cause>" of the not-found kind; a file that
  // cannot be decoded with "parsing <path>: <cause>".
  [[nodiscard]] base::Result<Metadata> getByID(const std::string& id) const;
  // Every context, in natural order of names. A missing store is an empty
  // list; a context that vanishes meanwhile is skipped; another read failure
  // fails with "failed to read metadata: <cause>".
  [[nodiscard]] base::Result<std::vector<Metadata>> list() const;
  // Removes the context's folder; nothing there is no error. Fails with
  // "failed to remove metadata: <cause>".
  [[nodiscard]] base::Error remove(const std::string& name) const;

  std::string contextDir(const std::string& id) const;

  std::string root;
  Config config;
};

class tlsStore {
 public:
  explicit tlsStore(std::string root) : root(std::move(root)) {}
  // Removes the context's TLS folder; fails with "failed to remove TLS data: <cause>".
  [[nodiscard]] base::Error remove(const std::string& name) const;

  std::string root;
};

// A meta.json's text decoded with the store's typing, and a context as
// meta.json holds it. Fail with the decoder's or the encoder's error.
[[nodiscard]] base::Result<Metadata> decodeMetadata(std::string_view bytes, const Config& config);
[[nodiscard]] base::Result<std::string> encodeMetadata(const Metadata& meta);

// The folders under root (relative to it, "/"-separated) that hold a
// context, in name order at each level; symbolic links are not followed.
[[nodiscard]] base::Result<std::vector<std::string>> listRecursivelyMetadataDirs(const std::string& root);
// True when path holds a meta.json that is no folder.
bool isContextDir(const std::string& path);
// An empty or null payload gives no value; without a getter, a GenericMap;
// else the getter's record decoded from the payload.
[[nodiscard]] base::Result<Any> parseTypedOrMap(const std::string& payload, const TypeGetter& getter);

}  // namespace engine::cli::context::store
