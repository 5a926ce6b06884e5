// Listing containers.
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace container = api::types::container;

std::pair<std::vector<container::Summary>, base::Error> Client::ContainerList(const base::Context& ctx,
                                                                             const container::ListOptions& options) {
  base::url::Values query;
  if (options.All) query.Set("all", "1");
  // Only a positive limit is sent; 0 and -3 both mean no limit and add no key.
  if (options.Limit > 0) query.Set("limit", std::to_string(options.Limit));
  if (!options.Since.empty()) query.Set("since", options.Since);
  if (!options.Before.empty()) query.Set("before", options.Before);
  if (options.Size) query.Set("size", "1");
  // Filters without entries are skipped, so no empty set is sent. With label app=web, version 1.22
  // gets {"label":{"app=web":true}} and 1.21 gets {"label":["app=web"]}.
  if (options.Filters.Len() > 0) {
    // The form the version held now reads; a negotiation that the request
    // itself causes comes later.
    auto f = api::types::filters::ToParamWithVersion(ClientVersion(), options.Filters);
    // Filters that cannot be encoded end the call before the request; sending it without them
    // would list containers the caller meant to exclude.
    if (!f) return {std::vector<container::Summary>{}, f.error()};
    query.Set("filters", *f);
  }
  return decodeJSONAnswer<std::vector<container::Summary>>(get(ctx, "/containers/json", query));
}

}  // namespace engine::client
