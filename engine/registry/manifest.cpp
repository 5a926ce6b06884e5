/*
 * Keeps a process-wide table from media type to reader function and sends manifest bytes to the
 * reader registered for their type. The table is created on first use, already holding the four
 * built-in formats, and a reference at namespace scope forces that at start. Later registrations
 * and look-ups share one mutex.
 */
#include "engine/registry/manifest.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/check.h"
#include "base/crypto.h"
#include "engine/registry/manifestlist.h"
#include "engine/registry/ocischema.h"
#include "engine/registry/schema2.h"

namespace engine::registry {

namespace {

struct SchemaRegistry {
  // Registrations happen at start; the lock only guards late callers.
  std::mutex mu;
  // The transparent comparison lets a string_view be looked up without making a string of it.
  std::map<std::string, UnmarshalFunc, std::less<>> funcs;
};

base::Error add(SchemaRegistry& r, const std::string& mediaType, UnmarshalFunc u) {
  // The look-up and the insertion happen under one lock, so two callers cannot both find the same
  // type free.
  std::lock_guard<std::mutex> lk(r.mu);
  if (r.funcs.count(mediaType)) return base::Errorf("manifest media type registration would overwrite existing: {}", mediaType);
  r.funcs.emplace(mediaType, std::move(u));
  return base::Error();
}

void mustRegister(SchemaRegistry& r, const std::string& mediaType, UnmarshalFunc u, const char* what) {
  if (auto err = add(r, mediaType, std::move(u))) {
    base::Fatal("{}: {}", what, err.Message());
  }
}

SchemaRegistry& schemas() {
  // The table is never deleted, so it stays usable while other statics are destroyed at exit. The
  // initializer passes *r on directly, because calling schemas() from inside it would enter its
  // own initialization again.
  static SchemaRegistry* r = [] {
    auto* r = new SchemaRegistry;
    mustRegister(*r, manifestlist::MediaTypeManifestList, manifestlist::unmarshalManifestList,
                 "Unable to register manifest");
    mustRegister(*r, manifestlist::MediaTypeImageIndex, manifestlist::unmarshalImageIndex,
                 "Unable to register OCI Image Index");
    mustRegister(*r, ocischema::MediaTypeManifest, ocischema::unmarshalManifest, "Unable to register manifest");
    mustRegister(*r, schema2::MediaTypeManifest, schema2::unmarshalManifest, "Unable to register manifest");
    return r;
  }();
  return *r;
}

// Filled before the program's entry.
[[maybe_unused]] SchemaRegistry& kFilledAtStart = schemas();

}  // namespace

base::Error RegisterManifestSchema(const std::string& mediaType, UnmarshalFunc u) {
  return add(schemas(), mediaType, std::move(u));
}

UnmarshalResult UnmarshalManifest(std::string_view mediaType, std::string_view bytes) {
  auto& r = schemas();
  UnmarshalFunc u;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.funcs.find(mediaType);
    if (it == r.funcs.end()) return {nullptr, {}, base::Errorf("unsupported manifest media type: {}", mediaType)};
    // The reader is copied so that it can run after the lock is released. One that registers or
    // reads another manifest would otherwise block on the mutex.
    u = it->second;
  }
  return u(bytes);
}

Descriptor DescriptorOf(std::string_view mediaType, std::string_view bytes) {
  Descriptor d;
  d.MediaType = std::string(mediaType);
  d.Size = static_cast<int64_t>(bytes.size());
  d.Digest = base::SHA256Digest(bytes);
  return d;
}

}  // namespace engine::registry
