// An image's details, and its history.
#include "base/json/codec.h"
#include "engine/api/types/image/inspect.h"
#include "engine/api/types/image/responses.h"
#include "engine/client/client.h"
#include "engine/client/errors.h"
#include "engine/client/image_options.h"
#include "engine/client/image_request.h"
#include "engine/client/query.h"
#include "engine/client/json_answer.h"
#include "engine/client/path_segments.h"
#include "engine/client/response.h"

namespace engine::client {

namespace image = api::types::image;

namespace {

// Cuts whitespace from both ends and returns a view into s, so the result is valid no longer than
// the caller's text.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Blank or empty text: without this return b would be npos and substr would throw.
  if (b == std::string_view::npos) return {};
  // For " nginx " b is 1 and the last kept index is 5, giving length 5.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// A failure before the answer is decoded comes with an empty response. A blank ID is reported as a
// missing image, without a request.
std::pair<image::InspectResponse, base::Error> Client::ImageInspect(const base::Context& ctx,
                                                                    std::string_view imageID,
                                                                    const std::vector<ImageInspectOption>& inspectOpts) {
  std::string_view id = trimSpace(imageID);
  if (id.empty()) return {image::InspectResponse{}, base::Make<objectNotFoundError>("image", "")};
  // The ID becomes part of the URL path, where a segment such as ".." could lead to another route.
  if (auto err = refuseDotSegments("image", id)) return {image::InspectResponse{}, err};

  imageInspectOpts opts;
  for (const auto& o : inspectOpts) {
    if (auto err = o.Apply(opts))
      return {image::InspectResponse{},
              base::WrapWithText(err, fmt::format("error applying image inspect option: {}", err.Message()))};
  }

  base::url::Values query;
  if (opts.apiOptions.Manifests) {
    // A gate runs just for an option that was set, so a plain inspect still works on older API
    // versions.
    if (auto err = NewVersionError(ctx, "1.48", "manifests")) return {image::InspectResponse{}, err};
    query.Set("manifests", "1");
  }
  if (opts.apiOptions.Platform) {
    if (auto err = NewVersionError(ctx, "1.49", "platform")) return {image::InspectResponse{}, err};
    auto platform = encodePlatform(*opts.apiOptions.Platform);
    if (!platform) return {image::InspectResponse{}, platform.error()};
    query.Set("platform", *platform);
  }

  ServerResponse r = get(ctx, "/images/" + std::string(id) + "/json", query);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return {image::InspectResponse{}, r.err};
  }
  auto body = base::ReadAll(*r.resp->body);
  // Closed before body is checked, so a failed read releases the response as well.
  ensureReaderClosed(r.resp);
  if (!body) return {image::InspectResponse{}, body.error()};
  std::string own;
  // raw aliases the caller's string when one was given. It is filled before decoding, so the bytes
  // survive a decode error.
  std::string& raw = opts.raw ? *opts.raw : own;
  raw = std::move(*body);

  image::InspectResponse resp;
  base::StringReader reader(raw);
  base::json::Decoder dec(reader);
  base::Error err = dec.Decode(&resp);
  return {std::move(resp), std::move(err)};
}

std::tuple<image::InspectResponse, std::string, base::Error> Client::ImageInspectWithRaw(const base::Context& ctx,
                                                                                        std::string_view imageID) {
  std::string raw;
  auto [resp, err] = ImageInspect(ctx, imageID, {ImageInspectWithRawResponse(&raw)});
  // Unlike ImageInspect, a failure here discards the raw bytes too, even after the whole answer
  // was read.
  if (err) return {image::InspectResponse{}, std::string(), err};
  return {std::move(resp), std::move(raw), base::Error()};
}

std::pair<std::vector<image::HistoryResponseItem>, base::Error> Client::ImageHistory(
    const base::Context& ctx, std::string_view imageID, const std::vector<ImageHistoryOption>& historyOpts) {
  auto id = trimID("image", imageID);
  if (!id) return {{}, id.error()};
  imageHistoryOpts opts;
  for (const auto& o : historyOpts) {
    // Returned as it is, without the text ImageInspect puts around an option's error.
    if (auto err = o.Apply(opts)) return {{}, err};
  }
  base::url::Values query;
  if (opts.apiOptions.Platform) {
    // This gate is 1.48, though the platform option of inspect needs 1.49.
    if (auto err = NewVersionError(ctx, "1.48", "platform")) return {{}, err};
    auto platform = encodePlatform(*opts.apiOptions.Platform);
    if (!platform) return {{}, platform.error()};
    query.Set("platform", *platform);
  }
  return decodeJSONAnswer<std::vector<image::HistoryResponseItem>>(get(ctx, "/images/" + *id + "/history", query));
}

}  // namespace engine::client
