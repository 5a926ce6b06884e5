/*
 * Builds the option values for image load, save, history and inspect. Each factory captures its
 * argument in a lambda, and nothing is written until Apply runs that lambda on the operation's
 * record. The two platform-list options refuse to replace a list that is already filled; the
 * others overwrite their field, so the last one applied wins.
 */
#include "engine/client/image_options.h"

#include <fmt/core.h>

namespace engine::client {

namespace ocispec = api::types::ocispec;

namespace {

std::string platformList(const std::vector<ocispec::Platform>& platforms) {
  std::string out = "[";
  for (size_t i = 0; i < platforms.size(); ++i) {
    const auto& p = platforms[i];
    if (i) out += " ";
    // The variant is added only when set, so two platforms print as [linux/arm64/v8 linux/amd64].
    out += p.OS + "/" + p.Architecture + (p.Variant.empty() ? "" : "/" + p.Variant);
  }
  return out + "]";
}

}  // namespace

ImageLoadOption ImageLoadWithQuiet(bool quiet) {
  return ImageLoadOption([quiet](imageLoadOpts& o) {
    o.apiOptions.Quiet = quiet;
    return base::Error();
  });
}

ImageLoadOption ImageLoadWithPlatforms(std::vector<ocispec::Platform> platforms) {
  return ImageLoadOption([platforms = std::move(platforms)](imageLoadOpts& o) {
    // Tests for a non-empty list, so an earlier option that carried an empty list does not count
    // as set.
    if (!o.apiOptions.Platforms.empty())
      return base::Errorf("platforms already set to {}", platformList(o.apiOptions.Platforms));
    o.apiOptions.Platforms = platforms;
    return base::Error();
  });
}

ImageSaveOption ImageSaveWithPlatforms(std::vector<ocispec::Platform> platforms) {
  return ImageSaveOption([platforms = std::move(platforms)](imageSaveOpts& o) {
    if (!o.apiOptions.Platforms.empty())
      return base::Errorf("platforms already set to {}", platformList(o.apiOptions.Platforms));
    o.apiOptions.Platforms = platforms;
    return base::Error();
  });
}

ImageHistoryOption ImageHistoryWithPlatform(ocispec::Platform platform) {
  return ImageHistoryOption([platform = std::move(platform)](imageHistoryOpts& o) {
    o.apiOptions.Platform = platform;
    return base::Error();
  });
}

ImageInspectOption ImageInspectWithRawResponse(std::string* raw) {
  return ImageInspectOption([raw](imageInspectOpts& o) {
    // Only the pointer is kept, so the string must stay alive until the inspect call is done.
    o.raw = raw;
    return base::Error();
  });
}

ImageInspectOption ImageInspectWithManifests(bool manifests) {
  return ImageInspectOption([manifests](imageInspectOpts& o) {
    o.apiOptions.Manifests = manifests;
    return base::Error();
  });
}

ImageInspectOption ImageInspectWithPlatform(ocispec::Platform platform) {
  return ImageInspectOption([platform = std::move(platform)](imageInspectOpts& o) {
    o.apiOptions.Platform = platform;
    return base::Error();
  });
}

ImageInspectOption ImageInspectWithAPIOpts(api::types::image::InspectOptions opts) {
  return ImageInspectOption([opts = std::move(opts)](imageInspectOpts& o) {
    // Replaces the whole struct: Manifests and Platform from earlier options are lost, later
    // options still change it, and raw is left alone.
    o.apiOptions = opts;
    return base::Error();
  });
}

}  // namespace engine::client
