// Removing an image (or one of its tags) and the images no longer needed.
#include "engine/api/types/image/options.h"
#include "engine/api/types/image/responses.h"
#include "engine/client/client.h"
#include "engine/client/image_request.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace image = api::types::image;

// All checks and encoding come before the delete, so a bad ID or platform removes nothing. A
// decoding error can come with a partly filled list, so callers must look at the error first.
std::pair<std::vector<image::DeleteResponse>, base::Error> Client::ImageRemove(const base::Context& ctx,
                                                                              std::string_view imageID,
                                                                              const image::RemoveOptions& options) {
  auto id = trimID("image", imageID);
  if (!id) return {{}, id.error()};
  base::url::Values query;
  if (options.Force) query.Set("force", "1");
  // The key is the reverse of the option: PruneChildren false sends noprune=1, and true sends no
  // key.
  if (!options.PruneChildren) query.Set("noprune", "1");
  if (!options.Platforms.empty()) {
    auto platforms = encodePlatforms(options.Platforms);
    if (!platforms) return {{}, platforms.error()};
    // Add keeps one "platforms" entry per platform; Set would leave just the last one.
    for (auto& p : *platforms) query.Add("platforms", std::move(p));
  }
  return decodeJSONAnswer<std::vector<image::DeleteResponse>>(delete_(ctx, "/images/" + *id, query));
}

std::pair<image::PruneReport, base::Error> Client::ImagesPrune(const base::Context& ctx,
                                                               const api::types::filters::Args& pruneFilters) {
  if (auto err = NewVersionError(ctx, "1.25", "image prune")) return {image::PruneReport{}, err};
  auto [query, ferr] = getFiltersQuery(pruneFilters);
  if (ferr) return {image::PruneReport{}, ferr};
  // The lambda rewords a decoding failure alone, and the report is then empty. An error from the
  // request itself, such as a refusal by the engine, comes back unchanged.
  return decodeJSONAnswer<image::PruneReport>(post(ctx, "/images/prune", query, nullptr), [](base::Error e) {
    return base::Errorf("Error retrieving disk usage: {}", e.Message());
  });
}

}  // namespace engine::client
