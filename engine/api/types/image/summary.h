// The image list's records: one Summary per image, with the manifests an
// image store that keeps several platforms reports for it.
//
//   auto [images, err] = cli->ImageList(ctx, {.All = true});
//   for (const auto& img : images) show(img.ID, img.RepoTags, img.Size);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/ocispec/ocispec.h"

namespace engine::api::types::image {

// What a platform image of a manifest holds.
struct ImageProperties {
  struct SizeData {
    int64_t Unpacked = 0;
    friend bool operator==(const SizeData&, const SizeData&) = default;
  };

  ocispec::Platform Platform;
  SizeData Size;
  // Containers using the image.
  std::vector<std::string> Containers;

  friend bool operator==(const ImageProperties&, const ImageProperties&) = default;
};
QV_JSON_RECORD(ImageProperties::SizeData, QV_FIELD(Unpacked));
QV_JSON_RECORD(ImageProperties, QV_FIELD(Platform), QV_FIELD(Size), QV_FIELD(Containers));

// What an attestation manifest is about.
struct AttestationProperties {
  // The digest of the manifest attested.
  std::string For;

  friend bool operator==(const AttestationProperties&, const AttestationProperties&) = default;
};
QV_JSON_RECORD(AttestationProperties, QV_FIELD(For));

// One manifest of an image: a platform image or an attestation (Kind is
// the engine's word for which).
struct ManifestSummary {
  struct SizeData {
    int64_t Content = 0;
    int64_t Total = 0;
    friend bool operator==(const SizeData&, const SizeData&) = default;
  };

  std::string ID;
  ocispec::Descriptor Descriptor;
  // Its content is all in the store.
  bool Available = false;
  SizeData Size;
  std::string Kind;
  std::optional<ImageProperties> ImageData;
  std::optional<AttestationProperties> AttestationData;

  friend bool operator==(const ManifestSummary&, const ManifestSummary&) = default;
};
QV_JSON_RECORD(ManifestSummary::SizeData, QV_FIELD(Content), QV_FIELD(Total));
QV_JSON_RECORD(ManifestSummary, QV_FIELD(ID, "ID"), QV_FIELD(Descriptor), QV_FIELD(Available), QV_FIELD(Size),
               QV_FIELD(Kind), QV_FIELD(ImageData, OmitEmpty), QV_FIELD(AttestationData, OmitEmpty));

// One image of the list. Sizes are bytes, Created is Unix seconds; keys
// without an omit rule are written even when empty.
struct Summary {
  // Containers using the image (-1 when the engine did not count them).
  int64_t Containers = 0;
  int64_t Created = 0;
  std::string ID;  // JSON "Id"
  std::map<std::string, std::string> Labels;
  std::string ParentID;  // JSON "ParentId"
  std::optional<ocispec::Descriptor> Descriptor;
  std::vector<ManifestSummary> Manifests;
  std::vector<std::string> RepoDigests;
  std::vector<std::string> RepoTags;
  int64_t SharedSize = 0;
  int64_t Size = 0;
  // Older engines' name for Size.
  int64_t VirtualSize = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};
QV_JSON_RECORD(Summary, QV_FIELD(Containers), QV_FIELD(Created), QV_FIELD(ID, "Id"), QV_FIELD(Labels),
               QV_FIELD(ParentID, "ParentId"), QV_FIELD(Descriptor, OmitEmpty), QV_FIELD(Manifests, OmitEmpty),
               QV_FIELD(RepoDigests), QV_FIELD(RepoTags), QV_FIELD(SharedSize), QV_FIELD(Size),
               QV_FIELD(VirtualSize, OmitEmpty));

}  // namespace engine::api::types::image
