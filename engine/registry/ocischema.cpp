/*
 * Reads an OCI image manifest from JSON and gives it back as the same bytes. unmarshalManifest
 * first rules out an index, then lets UnmarshalJSON fill the object, and returns it with a
 * descriptor made from the input. Payload and MarshalJSON serve the stored copy, so later changes
 * to the fields are not written.
 */
#include "engine/registry/ocischema.h"

#include <memory>

#include "base/json/codec.h"

namespace engine::registry::ocischema {

std::vector<registry::Descriptor> Manifest::References() const {
  std::vector<registry::Descriptor> out;
  out.reserve(Layers.size() + 1);
  out.push_back(Config);
  out.insert(out.end(), Layers.begin(), Layers.end());
  return out;
}

std::tuple<std::string, std::string, base::Error> DeserializedManifest::Payload() const {
  return {MediaTypeManifest, canonical, base::Error()};
}

base::Error DeserializedManifest::UnmarshalJSON(std::string_view b) {
  canonical.assign(b.data(), b.size());
  // The namespace is needed: the class inherits from two types called Manifest, so the bare name
  // would be ambiguous here.
  ocischema::Manifest m;
  if (auto err = base::json::Unmarshal(b, &m)) return err;
  if (!m.MediaType.empty() && m.MediaType != MediaTypeManifest)
    return base::Errorf("if present, mediaType in manifest should be '{}' not '{}'", MediaTypeManifest, m.MediaType);
  static_cast<ocischema::Manifest&>(*this) = std::move(m);
  return base::Error();
}

base::Result<std::string> DeserializedManifest::MarshalJSON() const {
  if (canonical.empty()) return base::New("JSON representation not initialized in DeserializedManifest");
  return canonical;
}

namespace {

// The key that only an index has.
struct indexKeys {
  base::json::RawMessage Manifests;
};
QV_JSON_RECORD(indexKeys, QV_FIELD(Manifests, "manifests"));

}  // namespace

UnmarshalResult unmarshalManifest(std::string_view b) {
  indexKeys keys;
  if (auto err = base::json::Unmarshal(b, &keys)) return {nullptr, {}, err};
  // An empty array is refused as well, as its bytes are "[]"; a missing key or null passes.
  if (!keys.Manifests.empty() && keys.Manifests.bytes != "null")
    return {nullptr, {}, base::New("ocimanifest: expected manifest but found index")};
  auto m = std::make_shared<DeserializedManifest>();
  if (auto err = m->UnmarshalJSON(b)) return {nullptr, {}, err};
  return {m, DescriptorOf(MediaTypeManifest, b), base::Error()};
}

}  // namespace engine::registry::ocischema
