/*
 * Decodes a schema-2 manifest and keeps the raw bytes beside the fields, so that writing it out
 * returns the same bytes instead of encoding again.
 */
#include "engine/registry/schema2.h"

#include <memory>

#include "base/json/codec.h"

namespace engine::registry::schema2 {

std::vector<registry::Descriptor> Manifest::References() const {
  std::vector<registry::Descriptor> out;
  out.reserve(Layers.size() + 1);
  out.push_back(Config);
  out.insert(out.end(), Layers.begin(), Layers.end());
  return out;
}

std::tuple<std::string, std::string, base::Error> DeserializedManifest::Payload() const {
  return {MediaType, canonical, base::Error()};
}

base::Error DeserializedManifest::UnmarshalJSON(std::string_view b) {
  canonical.assign(b.data(), b.size());
  // Decoding into a local leaves the old fields intact on failure, although canonical already
  // holds the new bytes by then.
  schema2::Manifest m;
  if (auto err = base::json::Unmarshal(b, &m)) return err;
  if (m.MediaType != MediaTypeManifest)
    return base::Errorf("mediaType in manifest should be '{}' not '{}'", MediaTypeManifest, m.MediaType);
  // The cast assigns the decoded base part alone, so canonical keeps its value.
  static_cast<schema2::Manifest&>(*this) = std::move(m);
  return base::Error();
}

base::Result<std::string> DeserializedManifest::MarshalJSON() const {
  if (canonical.empty()) return base::New("JSON representation not initialized in DeserializedManifest");
  return canonical;
}

UnmarshalResult unmarshalManifest(std::string_view b) {
  auto m = std::make_shared<DeserializedManifest>();
  if (auto err = m->UnmarshalJSON(b)) return {nullptr, {}, err};
  // The descriptor is made from the bytes as received, not from re-encoded fields.
  return {m, DescriptorOf(MediaTypeManifest, b), base::Error()};
}

}  // namespace engine::registry::schema2
