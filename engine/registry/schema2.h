// The schema-2 image manifest: an image's configuration and layers, in the
// registry's own format (its media type must always be named).
//
//   schema2::DeserializedManifest m;
//   if (auto err = m.UnmarshalJSON(body)) return err;
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "engine/registry/descriptor.h"
#include "engine/registry/manifest.h"

namespace engine::registry::schema2 {

inline constexpr char MediaTypeManifest[] = "application/vnd.velkor.distribution.manifest.v2+json";

struct Manifest : Versioned {
  registry::Descriptor Config;
  std::vector<registry::Descriptor> Layers;

  // The configuration, then every layer in order.
  std::vector<registry::Descriptor> References() const;
  // The configuration.
  registry::Descriptor Target() const { return Config; }
};
QV_JSON_RECORD(Manifest, QV_EMBED(Versioned), QV_FIELD(Config, "config"), QV_FIELD(Layers, "layers"));

// A manifest with the exact bytes it was read from; it is only ever
// written as those bytes.
class DeserializedManifest : public schema2::Manifest, public registry::Manifest {
 public:
  std::vector<registry::Descriptor> References() const override { return schema2::Manifest::References(); }
  // Its own MediaType, with the bytes.
  std::tuple<std::string, std::string, base::Error> Payload() const override;
  // Keeps a copy of b (also when reading fails), then reads the manifest.
  // Fails with the JSON error, or "mediaType in manifest should be '<want>'
  // not '<got>'" unless the media type is exactly MediaTypeManifest (an
  // absent one too); the manifest is left as it was then.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view b);
  // The bytes read. Fails with "JSON representation not initialized in
  // DeserializedManifest" when there are none.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

 private:
  std::string canonical;
};

// The reader registered for MediaTypeManifest.
UnmarshalResult unmarshalManifest(std::string_view b);

}  // namespace engine::registry::schema2
