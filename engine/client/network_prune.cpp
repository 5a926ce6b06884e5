// Removing the networks no container uses.
#include "engine/api/types/network/options.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace network = api::types::network;

std::pair<network::PruneReport, base::Error> Client::NetworksPrune(const base::Context& ctx,
                                                                  const api::types::filters::Args& pruneFilters) {
  // The version check comes first, so an engine below 1.25 gets no prune request even when the
  // filters are bad as well.
  if (auto err = NewVersionError(ctx, "1.25", "network prune")) return {network::PruneReport{}, err};
  auto [query, ferr] = getFiltersQuery(pruneFilters);
  if (ferr) return {network::PruneReport{}, ferr};
  // Only a decoding failure gets this prefix and an empty report; the request's own error passes
  // through as it came.
  return decodeJSONAnswer<network::PruneReport>(postRaw(ctx, "/networks/prune", query, nullptr), [](base::Error e) {
    return base::Errorf("Error retrieving network prune report: {}", e.Message());
  });
}

}  // namespace engine::client
