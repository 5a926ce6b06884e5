// The manifest list (and the OCI image index, the same record): one
// manifest per platform of a multi-platform image.
//
//   manifestlist::DeserializedManifestList list;
//   if (auto err = list.UnmarshalJSON(body)) return err;
//   for (const auto& m : list.Manifests) if (m.Platform.OS == "linux") pick(m.Digest);
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "engine/registry/descriptor.h"
#include "engine/registry/manifest.h"

namespace engine::registry::manifestlist {

inline constexpr char MediaTypeManifestList[] = "application/vnd.velkor.distribution.manifest.list.v2+json";
inline constexpr char MediaTypeImageIndex[] = "application/vnd.oci.image.index.v1+json";

// The platform a listed manifest runs on.
struct PlatformSpec {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  std::vector<std::string> Features;

  friend bool operator==(const PlatformSpec&, const PlatformSpec&) = default;
};
QV_JSON_RECORD(PlatformSpec, QV_FIELD(Architecture, "architecture"), QV_FIELD(OS, "os"),
               QV_FIELD(OSVersion, "os.version", OmitEmpty), QV_FIELD(OSFeatures, "os.features", OmitEmpty),
               QV_FIELD(Variant, "variant", OmitEmpty), QV_FIELD(Features, "features", OmitEmpty));

// A descriptor with its platform under "platform", in place of the
// descriptor's own optional one.
struct ManifestDescriptor : registry::Descriptor {
  PlatformSpec Platform;

  friend bool operator==(const ManifestDescriptor&, const ManifestDescriptor&) = default;
};
QV_JSON_RECORD(ManifestDescriptor, QV_EMBED(registry::Descriptor), QV_FIELD(Platform, "platform"));

struct ManifestList : Versioned {
  std::vector<ManifestDescriptor> Manifests;

  // The descriptor part of each entry, in order.
  std::vector<registry::Descriptor> References() const;
};
QV_JSON_RECORD(ManifestList, QV_EMBED(Versioned), QV_FIELD(Manifests, "manifests"));

// A manifest list with the exact bytes it was read from; it is only ever
// written as those bytes.
class DeserializedManifestList : public ManifestList, public registry::Manifest {
 public:
  std::vector<registry::Descriptor> References() const override { return ManifestList::References(); }
  // MediaType (MediaTypeImageIndex when empty) and the bytes.
  std::tuple<std::string, std::string, base::Error> Payload() const override;
  // Keeps a copy of b (also when reading fails), then reads the list; a
  // JSON error is returned and the list left as it was.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view b);
  // The bytes read. Fails with "JSON representation not initialized in
  // DeserializedManifestList" when there are none.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

 private:
  std::string canonical;
};

// The readers registered for the two media types: the list type must be
// named exactly ("mediaType in manifest list should be '<want>' not
// '<got>'"); an index refuses a document with "config" or "layers" ("index:
// expected index but found manifest") and a media type other than its own
// when one is named ("if present, mediaType in image index should be ...").
UnmarshalResult unmarshalManifestList(std::string_view b);
UnmarshalResult unmarshalImageIndex(std::string_view b);

}  // namespace engine::registry::manifestlist
