// The two records of the OCI image specification that engine answers carry:
// a content descriptor (what a manifest or blob is, by digest and size) and
// a platform (what an image runs on).
//
//   ocispec::Descriptor d;   // {"mediaType":"...","digest":"sha256:...","size":1234}
//   if (d.Platform) use(d.Platform->Architecture);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::api::types::ocispec {

// The platform an image is built for: {"architecture":"arm64","os":"linux","variant":"v8"}.
struct Platform {
  std::string Architecture;  // "amd64", "arm64", ...
  std::string OS;            // "linux", "windows", ...
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;  // "v8", ...

  friend bool operator==(const Platform&, const Platform&) = default;
};
QV_JSON_RECORD(Platform, QV_FIELD(Architecture, "architecture"), QV_FIELD(OS, "os"),
               QV_FIELD(OSVersion, "os.version", OmitEmpty), QV_FIELD(OSFeatures, "os.features", OmitEmpty),
               QV_FIELD(Variant, "variant", OmitEmpty));

// A piece of content by media type, digest ("sha256:<hex>") and size.
struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  // The content itself, when small enough to embed (base64 in JSON).
  std::vector<uint8_t> Data;
  std::optional<ocispec::Platform> Platform;
  std::string ArtifactType;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
QV_JSON_RECORD(Descriptor, QV_FIELD(MediaType, "mediaType"), QV_FIELD(Digest, "digest"), QV_FIELD(Size, "size"),
               QV_FIELD(URLs, "urls", OmitEmpty), QV_FIELD(Annotations, "annotations", OmitEmpty),
               QV_FIELD(Data, "data", OmitEmpty), QV_FIELD(Platform, "platform", OmitEmpty),
               QV_FIELD(ArtifactType, "artifactType", OmitEmpty));

}  // namespace engine::api::types::ocispec
