// The content descriptor: what a registry stores under a digest (its media
// type, size and digest), as manifests refer to their configuration, layers
// and the manifests of an index.
//
//   registry::Descriptor d{.MediaType = ocischema::MediaTypeManifest, .Size = n, .Digest = base::SHA256Digest(b)};
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/ocispec/ocispec.h"

namespace engine::registry {

// Every field is left out of the JSON when empty.
struct Descriptor {
  std::string MediaType;
  int64_t Size = 0;
  // "sha256:" and 64 lower-case hexadecimal digits.
  std::string Digest;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::optional<api::types::ocispec::Platform> Platform;

  // The descriptor itself, so a descriptor stands wherever something that
  // describes content is wanted. (A member cannot share its class's name.)
  const Descriptor& Descriptor_() const { return *this; }

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
QV_JSON_RECORD(Descriptor, QV_FIELD(MediaType, "mediaType", OmitEmpty), QV_FIELD(Size, "size", OmitEmpty),
               QV_FIELD(Digest, "digest", OmitEmpty), QV_FIELD(URLs, "urls", OmitEmpty),
               QV_FIELD(Annotations, "annotations", OmitEmpty), QV_FIELD(Platform, "platform", OmitEmpty));

}  // namespace engine::registry
