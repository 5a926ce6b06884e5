// Removing the volumes no container uses.
#include "engine/api/types/volume/volume.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace volume = api::types::volume;

std::pair<volume::PruneReport, base::Error> Client::VolumesPrune(const base::Context& ctx,
                                                                const api::types::filters::Args& pruneFilters) {
  // The version gate comes first, so an engine below 1.25 gets no prune request; filters that
  // cannot be encoded also stop the call before anything is removed.
  if (auto err = NewVersionError(ctx, "1.25", "volume prune")) return {volume::PruneReport{}, err};
  auto [query, ferr] = getFiltersQuery(pruneFilters);
  if (ferr) return {volume::PruneReport{}, ferr};
  // The callback prefixes a decoding error, so an answer of `[]` reads "Error retrieving volume
  // prune report: json: cannot unmarshal array".
  return decodeJSONAnswer<volume::PruneReport>(postRaw(ctx, "/volumes/prune", query, nullptr), [](base::Error e) {
    return base::Errorf("Error retrieving volume prune report: {}", e.Message());
  });
}

}  // namespace engine::client
