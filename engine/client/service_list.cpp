// Listing the cluster's services.
#include "engine/api/types/drove/service.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<std::vector<drove::Service>, base::Error> Client::ServiceList(const base::Context& ctx,
                                                                        const drove::ServiceListOptions& options) {
  auto [query, err] = getFiltersQuery(options.Filters);
  if (err) return {{}, err};
  // Added to the query the filters produced, so it has to follow getFiltersQuery. When Status is
  // not asked for, the parameter is left out entirely and not sent as "false".
  if (options.Status) query.Set("status", "true");
  return decodeJSONAnswer<std::vector<drove::Service>>(get(ctx, "/services", query));
}

}  // namespace engine::client
