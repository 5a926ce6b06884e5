/*
 * Reads manifest lists and OCI image indexes from JSON and gives them back as the same bytes. Both
 * readers fill a fresh DeserializedManifestList through UnmarshalJSON, check its media type, and
 * return it with a descriptor made from the input. Payload and MarshalJSON serve the stored copy
 * and never re-encode the fields, so editing Manifests after a read does not change what is
 * written.
 */
#include "engine/registry/manifestlist.h"

#include <memory>

#include "base/json/codec.h"

namespace engine::registry::manifestlist {

std::vector<registry::Descriptor> ManifestList::References() const {
  std::vector<registry::Descriptor> out;
  out.reserve(Manifests.size());
  for (const auto& m : Manifests) out.push_back(m.Descriptor_());
  return out;
}

std::tuple<std::string, std::string, base::Error> DeserializedManifestList::Payload() const {
  std::string mediaType = MediaType.empty() ? std::string(MediaTypeImageIndex) : MediaType;
  return {mediaType, canonical, base::Error()};
}

base::Error DeserializedManifestList::UnmarshalJSON(std::string_view b) {
  canonical.assign(b.data(), b.size());
  ManifestList list;
  if (auto err = base::json::Unmarshal(b, &list)) return err;
  static_cast<ManifestList&>(*this) = std::move(list);
  return base::Error();
}

base::Result<std::string> DeserializedManifestList::MarshalJSON() const {
  if (canonical.empty()) return base::New("JSON representation not initialized in DeserializedManifestList");
  return canonical;
}

namespace {

// The keys that only an image manifest has.
struct manifestKeys {
  base::json::RawMessage Config;
  base::json::RawMessage Layers;
};
QV_JSON_RECORD(manifestKeys, QV_FIELD(Config, "config"), QV_FIELD(Layers, "layers"));

// A missing key leaves the message empty, and an explicit null counts as missing too; an empty
// array has the bytes "[]" and so counts as a value.
bool holdsValue(const base::json::RawMessage& m) { return !m.empty() && m.bytes != "null"; }

}  // namespace

UnmarshalResult unmarshalManifestList(std::string_view b) {
  auto m = std::make_shared<DeserializedManifestList>();
  if (auto err = m->UnmarshalJSON(b)) return {nullptr, {}, err};
  // The type is required here: an empty MediaType differs from the constant and is refused too,
  // unlike in unmarshalImageIndex.
  if (m->MediaType != MediaTypeManifestList)
    return {nullptr, {}, base::Errorf("mediaType in manifest list should be '{}' not '{}'", MediaTypeManifestList,
                                      m->MediaType)};
  return {m, DescriptorOf(MediaTypeManifestList, b), base::Error()};
}

UnmarshalResult unmarshalImageIndex(std::string_view b) {
  manifestKeys keys;
  // The first of two parses looks for keys that ManifestList has no field for, so the full read
  // alone could not tell a manifest from an index.
  if (auto err = base::json::Unmarshal(b, &keys)) return {nullptr, {}, err};
  if (holdsValue(keys.Config) || holdsValue(keys.Layers))
    return {nullptr, {}, base::New("index: expected index but found manifest")};
  auto m = std::make_shared<DeserializedManifestList>();
  if (auto err = m->UnmarshalJSON(b)) return {nullptr, {}, err};
  if (!m->MediaType.empty() && m->MediaType != MediaTypeImageIndex)
    return {nullptr, {}, base::Errorf("if present, mediaType in image index should be '{}' not '{}'",
                                      MediaTypeImageIndex, m->MediaType)};
  return {m, DescriptorOf(MediaTypeImageIndex, b), base::Error()};
}

}  // namespace engine::registry::manifestlist
