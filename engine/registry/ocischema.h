// The OCI image manifest: an image's configuration and layers.
//
//   ocischema::DeserializedManifest m;
//   if (auto err = m.UnmarshalJSON(body)) return err;
//   fetch(m.Target().Digest);              // the configuration
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "engine/registry/descriptor.h"
#include "engine/registry/manifest.h"

namespace engine::registry::ocischema {

inline constexpr char MediaTypeManifest[] = "application/vnd.oci.image.manifest.v1+json";

struct Manifest : Versioned {
  registry::Descriptor Config;
  std::vector<registry::Descriptor> Layers;
  std::map<std::string, std::string> Annotations;

  // The configuration, then every layer in order.
  std::vector<registry::Descriptor> References() const;
  // The configuration.
  registry::Descriptor Target() const { return Config; }
};
QV_JSON_RECORD(Manifest, QV_EMBED(Versioned), QV_FIELD(Config, "config"), QV_FIELD(Layers, "layers"),
               QV_FIELD(Annotations, "annotations", OmitEmpty));

// A manifest with the exact bytes it was read from; it is only ever
// written as those bytes.
class DeserializedManifest : public ocischema::Manifest, public registry::Manifest {
 public:
  std::vector<registry::Descriptor> References() const override { return ocischema::Manifest::References(); }
  // Always MediaTypeManifest, with the bytes.
  std::tuple<std::string, std::string, base::Error> Payload() const override;
  // Keeps a copy of b (also when reading fails), then reads the manifest.
  // Fails with the JSON error, or "if present, mediaType in manifest should
  // be '<want>' not '<got>'" for another media type; the manifest is left
  // as it was then.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view b);
  // The bytes read. Fails with "JSON representation not initialized in
  // DeserializedManifest" when there are none.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

 private:
  std::string canonical;
};

// The reader registered for MediaTypeManifest: refuses a document with
// "manifests" ("ocimanifest: expected manifest but found index").
UnmarshalResult unmarshalManifest(std::string_view b);

}  // namespace engine::registry::ocischema
