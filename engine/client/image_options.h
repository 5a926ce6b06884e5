// The optional settings of image load, save, history and inspect, passed
// as a list of option values applied in order; the first that fails stops
// the operation.
//
//   auto r = cli->ImageLoad(ctx, tar, {client::ImageLoadWithQuiet(true)});
//   std::string raw;
//   auto [img, err] = cli->ImageInspect(ctx, "nginx", {client::ImageInspectWithRawResponse(&raw)});
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "engine/api/types/image/options.h"
#include "engine/api/types/ocispec/ocispec.h"

namespace engine::client {

// What the options fill: the API options of each operation, and for
// inspect a buffer for the raw answer (null: a private one).
struct imageLoadOpts {
  api::types::image::LoadOptions apiOptions;
};
struct imageSaveOpts {
  api::types::image::SaveOptions apiOptions;
};
struct imageHistoryOpts {
  api::types::image::HistoryOptions apiOptions;
};
struct imageInspectOpts {
  std::string* raw = nullptr;
  api::types::image::InspectOptions apiOptions;
};

// An option value: one operation, Apply, over the private record.
template <typename Opts>
class ImageOption {
 public:
  using Func = std::function<base::Error(Opts&)>;
  explicit ImageOption(Func f) : f_(std::move(f)) {}
  [[nodiscard]] base::Error Apply(Opts& o) const { return f_ ? f_(o) : base::Error(); }

 private:
  Func f_;
};

using ImageLoadOption = ImageOption<imageLoadOpts>;
using ImageSaveOption = ImageOption<imageSaveOpts>;
using ImageHistoryOption = ImageOption<imageHistoryOpts>;
using ImageInspectOption = ImageOption<imageInspectOpts>;
// A plain function over the inspect record, as an option.
using imageInspectOptionFunc = ImageInspectOption::Func;

// Quiet: no progress in the answer.
ImageLoadOption ImageLoadWithQuiet(bool quiet);
// Loads only these platforms of a multi-platform archive. Fails with
// "platforms already set to [...]" when given twice.
ImageLoadOption ImageLoadWithPlatforms(std::vector<api::types::ocispec::Platform> platforms);
// Saves only these platforms; fails when given twice, as above.
ImageSaveOption ImageSaveWithPlatforms(std::vector<api::types::ocispec::Platform> platforms);
// The history of this platform's image.
ImageHistoryOption ImageHistoryWithPlatform(api::types::ocispec::Platform platform);
// Copies the answer's bytes into *raw (replacing what it held).
ImageInspectOption ImageInspectWithRawResponse(std::string* raw);
// Asks for the manifests of the image (API 1.48).
ImageInspectOption ImageInspectWithManifests(bool manifests);
// Inspects this platform's image (API 1.49).
ImageInspectOption ImageInspectWithPlatform(api::types::ocispec::Platform platform);
// Sets all the API options at once.
ImageInspectOption ImageInspectWithAPIOpts(api::types::image::InspectOptions opts);

}  // namespace engine::client
