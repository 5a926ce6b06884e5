/*
 * Keeps each context as a meta.json in a folder named by a hash of the context's name. A write
 * encodes the record and replaces the file atomically; a read first splits the file into raw JSON
 * parts, then decodes each with the getter the Config gives for it. Listing walks the folder tree
 * for paths that hold a meta.json and reads each through getByID, so both ways of reading share
 * one decoder. Removal deletes the hashed folder, in the metadata tree or the TLS tree.
 */
#include "engine/cli/context/store/metadatastore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/json/raw_message.h"
#include "engine/cli/config/files.h"
#include "engine/cli/context/store/any_codec.h"
#include "engine/cli/context/store/atomic_writer.h"
#include "engine/cli/context/store/natural_order.h"
#include "engine/errdefs/errdefs.h"

namespace engine::cli::context::store {
namespace {

using config::JoinPath;

// The file's form before its values are typed.
struct untypedContextMetadata {
  // Stays raw text until decodeMetadata knows which getter applies.
  base::json::RawMessage Metadata;
  std::map<std::string, base::json::RawMessage> Endpoints;
  std::string Name;
};
// These keys are lower case while EncodeMetadata writes "Name", "Metadata" and "Endpoints";
// reading still matches them because Unmarshal ignores case.
QV_JSON_RECORD(untypedContextMetadata, QV_FIELD(Metadata, "metadata", OmitEmpty),
               QV_FIELD(Endpoints, "endpoints", OmitEmpty), QV_FIELD(Name, "name", OmitEmpty));

// Writes the keys by hand in a fixed order and leaves out what is unset: a context with nothing
// but the name c gives {"Name":"c"}.
base::Result<std::string> EncodeMetadata(const Metadata& m) {
  base::json::Output out;
  out.BeginObject();
  if (!m.Name.empty()) {
    out.Key("Name");
    out.String(m.Name);
  }
  if (m.Metadata.has_value()) {
    out.Key("Metadata");
    m.Metadata.Encode(out);
  }
  if (!m.Endpoints.empty()) {
    out.Key("Endpoints");
    out.BeginObject();
    for (const auto& [name, ep] : m.Endpoints) {
      out.Key(name);
      // An endpoint without a value keeps its key and is written as null, which reads back as an
      // endpoint without a value.
      ep.Encode(out);
    }
    out.EndObject();
  }
  out.EndObject();
  // The calls above return nothing, so a failed encoding shows only here and must be checked
  // before the text is taken.
  if (out.error()) return out.error();
  return out.Take();
}

// The entries of a folder in name order, each with whether it is a folder
// (a link is no folder: links are not followed).
base::Result<std::vector<std::pair<std::string, bool>>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return config::NewPathError("open", dir, errno);
  std::vector<std::pair<std::string, bool>> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be zero beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type. lstat then settles it, and an entry it fails on counts as
    // no folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int code = errno;
  ::closedir(d);
  if (code != 0) return config::NewPathError("readdirent", dir, code);
  std::sort(entries.begin(), entries.end());
  return entries;
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // A path that does not exist sets no error, so removing a context twice succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) return config::NewPathError("unlinkat", path, ec.value());
  return base::Error();
}

}  // namespace

// Hashing turns any name, even "../odd/name", into a single folder name without separators or
// dots.
std::string contextdirOf(const std::string& name) { return base::SHA256Hex(name); }

std::string metadataStore::contextDir(const std::string& id) const { return JoinPath(root, id); }

base::Error metadataStore::createOrUpdate(const Metadata& meta) const {
  // A context names an endpoint that can run anything as the engine's
  // user: only this user reads it, whatever an older write left.
  std::string dir = contextDir(contextdirOf(meta.Name));
  if (auto err = config::MkdirAll(dir, 0700)) return err;
  // A folder that was already there may be wider, such as 0755; it is narrowed before the file is
  // written.
  if (::chmod(dir.c_str(), 0700) != 0) return config::NewPathError("chmod", dir, errno);
  // Encoding comes before the write, so a record that cannot be encoded leaves the old file in
  // place.
  auto bytes = EncodeMetadata(meta);
  if (!bytes) return bytes.error();
  return WriteFileAtomic(JoinPath(dir, metaFile), *bytes, 0600);
}

base::Result<Any> parseTypedOrMap(const std::string& payload, const TypeGetter& getter) {
  if (payload.empty() || payload == "null") return Any();
  if (!getter) {
    GenericMap res;
    if (auto err = base::json::Unmarshal(payload, &res)) return err;
    return Any::Of(std::move(res));
  }
  // Decoding fills the getter's record, so it must not return an empty Any: Decode would fail for
  // want of a type.
  Any typed = getter();
  if (auto err = typed.Decode(payload)) return err;
  return typed;
}

base::Result<Metadata> metadataStore::getByID(const std::string& id) const {
  std::string fileName = JoinPath(contextDir(id), metaFile);
  auto bytes = config::ReadFile(fileName);
  if (!bytes) {
    if (config::IsNotExist(bytes.error())) {
      // The cause stays wrapped inside, because list tests this same error with IsNotExist to skip
      // a context that has vanished.
      return base::Make<engine::errdefs::errNotFound>(base::Wrap(bytes.error(), "context not found"));
    }
    return bytes.error();
  }
  auto meta = decodeMetadata(*bytes, config);
  if (!meta) return base::Errorf("parsing {}: {}", fileName, meta.error());
  return meta;
}

base::Result<Metadata> decodeMetadata(std::string_view bytes, const Config& config) {
  untypedContextMetadata untyped;
  if (auto err = base::json::Unmarshal(bytes, &untyped)) return err;
  Metadata r{.Name = untyped.Name};
  auto meta = parseTypedOrMap(untyped.Metadata.bytes, config.contextType);
  if (!meta) return meta.error();
  r.Metadata = std::move(*meta);
  for (const auto& [name, raw] : untyped.Endpoints) {
    auto it = config.endpointTypes.find(name);
    // A name without a registered type gets an empty getter, which parseTypedOrMap turns into a
    // GenericMap.
    auto ep = parseTypedOrMap(raw.bytes, it == config.endpointTypes.end() ? TypeGetter() : it->second);
    if (!ep) return ep.error();
    r.Endpoints.insert_or_assign(name, std::move(*ep));
  }
  return r;
}

base::Result<std::string> encodeMetadata(const Metadata& meta) { return EncodeMetadata(meta); }

base::Result<std::vector<std::string>> listRecursivelyMetadataDirs(const std::string& root) {
  auto entries = ReadDir(root);
  if (!entries) return entries.error();
  std::vector<std::string> result;
  for (const auto& [name, is_dir] : *entries) {
    if (!is_dir) continue;
    std::string path = JoinPath(root, name);
    if (isContextDir(path)) result.push_back(name);
    // The search goes below a context's folder too, and below folders that are none: x/y/meta.json
    // gives "x/y" though x holds no file.
    auto subs = listRecursivelyMetadataDirs(path);
    if (!subs) return subs.error();
    for (const auto& s : *subs) result.push_back(name + "/" + s);
  }
  return result;
}

bool isContextDir(const std::string& path) {
  struct stat st;
  // stat follows links, so a meta.json that links to a file counts, unlike linked folders, which
  // the walk skips.
  if (::stat(JoinPath(path, metaFile).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

base::Result<std::vector<Metadata>> metadataStore::list() const {
  auto dirs = listRecursivelyMetadataDirs(root);
  if (!dirs) {
    if (config::IsNotExist(dirs.error())) return std::vector<Metadata>{};
    return dirs.error();
  }
  std::vector<Metadata> res;
  res.reserve(dirs->size());
  for (const auto& dir : *dirs) {
    // dir is a path such as "x/y" and need not be a hash; the context's name comes from the file.
    auto c = getByID(dir);
    if (!c) {
      // The CLI may remove a context while we list.
      if (config::IsNotExist(c.error())) continue;
      return base::Wrap(c.error(), "failed to read metadata");
    }
    res.push_back(std::move(*c));
  }
  std::sort(res.begin(), res.end(), [](const Metadata& a, const Metadata& b) { return NaturalLess(a.Name, b.Name); });
  return res;
}

base::Error metadataStore::remove(const std::string& name) const {
  if (auto err = RemoveAll(contextDir(contextdirOf(name)))) return base::Wrap(err, "failed to remove metadata");
  return base::Error();
}

base::Error tlsStore::remove(const std::string& name) const {
  if (auto err = RemoveAll(JoinPath(root, contextdirOf(name)))) return base::Wrap(err, "failed to remove TLS data");
  return base::Error();
}

}  // namespace engine::cli::context::store
