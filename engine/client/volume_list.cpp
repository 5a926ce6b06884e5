// Listing volumes.
#include "engine/api/types/volume/volume.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace volume = api::types::volume;

std::pair<volume::ListResponse, base::Error> Client::VolumeList(const base::Context& ctx,
                                                               const volume::ListOptions& options) {
  base::url::Values query;
  if (options.Filters.Len() > 0) {
    // The form follows the version held now, before this request negotiates.
    auto f = api::types::filters::ToParamWithVersion(ClientVersion(), options.Filters);
    if (!f) return {volume::ListResponse{}, f.error()};
    query.Set("filters", *f);
  }
  return decodeJSONAnswer<volume::ListResponse>(get(ctx, "/volumes", query));
}

}  // namespace engine::client
