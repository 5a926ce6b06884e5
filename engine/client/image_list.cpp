// Listing the engine's images.
#include "engine/api/types/filters/args.h"
#include "engine/api/types/image/options.h"
#include "engine/api/types/image/summary.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace image = api::types::image;
namespace versions = api::types::versions;

std::pair<std::vector<image::Summary>, base::Error> Client::ImageList(const base::Context& ctx,
                                                                     const image::ListOptions& options) {
  // The query depends on the version, so settle it first.
  if (auto err = checkVersion(ctx)) return {{}, err};
  const std::string version = ClientVersion();
  base::url::Values query;

  // The caller's filters stay as they are; older engines get a copy.
  api::types::filters::Args filters = options.Filters.Clone();
  if (versions::LessThan(version, "1.25") && filters.Contains("reference")) {
    // Engines before 1.25 take one reference, as "filter".
    std::vector<std::string> refs = filters.Get("reference");
    if (!refs.empty()) query.Set("filter", refs.front());
    for (const auto& r : refs) filters.Del("reference", r);
  }
  if (filters.Len() > 0) {
    auto text = api::types::filters::ToParamWithVersion(version, filters);
    if (!text) return {{}, text.error()};
    query.Set("filters", *text);
  }
  if (options.All) query.Set("all", "1");
  if (options.SharedSize && versions::GreaterThanOrEqualTo(version, "1.42")) query.Set("shared-size", "1");
  if (options.Manifests && versions::GreaterThanOrEqualTo(version, "1.47")) query.Set("manifests", "1");
  return decodeJSONAnswer<std::vector<image::Summary>>(get(ctx, "/images/json", query));
}

}  // namespace engine::client
