// Moving images in and out of the engine as tar archives: load and save.
#include "engine/api/types/image/options.h"
#include "engine/api/types/image/responses.h"
#include "engine/client/client.h"
#include "engine/client/image_options.h"
#include "engine/client/image_request.h"
#include "engine/client/query.h"
#include "engine/client/response.h"

namespace engine::client {

namespace image = api::types::image;

// Sends input as a tar archive and hands back the answer's body open for the caller to read and
// close. Options are applied and platforms encoded first, so their errors come before the load
// request.
base::Result<image::LoadResponse> Client::ImageLoad(const base::Context& ctx, base::http::BodyPtr input,
                                                    const std::vector<ImageLoadOption>& loadOpts) {
  imageLoadOpts opts;
  for (const auto& o : loadOpts) {
    if (auto err = o.Apply(opts)) return err;
  }
  base::url::Values query;
  // quiet is sent in both states, "0" as well as "1".
  query.Set("quiet", opts.apiOptions.Quiet ? "1" : "0");
  if (!opts.apiOptions.Platforms.empty()) {
    if (auto err = NewVersionError(ctx, "1.48", "platform")) return err;
    auto platforms = encodePlatforms(opts.apiOptions.Platforms);
    if (!platforms) return platforms.error();
    // One entry per encoded platform: arm64, amd64, arm64 gives two, as encodePlatforms drops
    // repeats.
    for (auto& p : *platforms) query.Add("platform", std::move(p));
  }
  base::http::Header headers;
  headers.Set("Content-Type", "application/x-tar");
  ServerResponse r = postRaw(ctx, "/images/load", query, std::move(input), headers);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  // The comparison is exact, so "application/json; charset=utf-8" gives JSON false.
  return image::LoadResponse{.Body = r.resp->body, .JSON = r.resp->header.Get("Content-Type") == "application/json"};
}

// The archive is passed on as a body through answerStream, not collected in memory here.
base::Result<base::http::BodyPtr> Client::ImageSave(const base::Context& ctx, const std::vector<std::string>& imageIDs,
                                                    const std::vector<ImageSaveOption>& saveOpts) {
  imageSaveOpts opts;
  for (const auto& o : saveOpts) {
    if (auto err = o.Apply(opts)) return err;
  }
  base::url::Values query;
  // Names go out in the caller's order and unchecked; an empty list adds no names key.
  for (const auto& id : imageIDs) query.Add("names", id);
  if (!opts.apiOptions.Platforms.empty()) {
    if (auto err = NewVersionError(ctx, "1.48", "platform")) return err;
    auto platforms = encodePlatforms(opts.apiOptions.Platforms);
    if (!platforms) return platforms.error();
    for (auto& p : *platforms) query.Add("platform", std::move(p));
  }
  return answerStream(get(ctx, "/images/get", query));
}

}  // namespace engine::client
