// Removing the stopped containers.
#include "engine/api/types/container/responses.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace container = api::types::container;

std::pair<container::PruneReport, base::Error> Client::ContainersPrune(const base::Context& ctx,
                                                                      const api::types::filters::Args& pruneFilters) {
  // The version check comes first: a client at 1.24 gets an error and no prune is sent.
  if (auto err = NewVersionError(ctx, "1.25", "container prune")) return {container::PruneReport{}, err};
  // No version is passed, so the filters take the same JSON form for each engine; empty filters
  // add no key.
  auto [query, ferr] = getFiltersQuery(pruneFilters);
  if (ferr) return {container::PruneReport{}, ferr};
  // The callback puts its prefix on the error of an answer that cannot be decoded.
  return decodeJSONAnswer<container::PruneReport>(
      post(ctx, "/containers/prune", query, nullptr),
      [](const base::Error& e) { return base::Wrap(e, "Error retrieving disk usage"); });
}

}  // namespace engine::client
