// Listing the cluster's nodes.
#include "engine/api/types/drove/node.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<std::vector<drove::Node>, base::Error> Client::NodeList(const base::Context& ctx,
                                                                  const drove::NodeListOptions& options) {
  // Clustering came after the filters' list form, so there is only one form.
  auto [query, err] = getFiltersQuery(options.Filters);
  if (err) return {{}, err};
  return decodeJSONAnswer<std::vector<drove::Node>>(get(ctx, "/nodes", query));
}

}  // namespace engine::client
