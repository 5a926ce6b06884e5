// Listing the cluster's configs.
#include "engine/api/types/drove/config.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace drove = api::types::drove;

// Filters are encoded before the request, so filters that cannot be encoded end the call with an
// empty list and no GET. The version error lives only inside its if, which lets the binding below
// reuse the name.
std::pair<std::vector<drove::Config>, base::Error> Client::ConfigList(const base::Context& ctx,
                                                                      const drove::ConfigListOptions& options) {
  if (auto err = NewVersionError(ctx, "1.30", "config list")) return {{}, err};
  auto [query, err] = getFiltersQuery(options.Filters);
  if (err) return {{}, err};
  return decodeJSONAnswer<std::vector<drove::Config>>(get(ctx, "/configs", query));
}

}  // namespace engine::client
