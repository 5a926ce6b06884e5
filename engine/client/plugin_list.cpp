// Listing the engine's plugins.
#include "engine/api/types/filters/args.h"
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace types = api::types;

std::pair<types::PluginsListResponse, base::Error> Client::PluginList(const base::Context& ctx,
                                                                      const types::filters::Args& filter) {
  base::url::Values query;
  if (filter.Len() > 0) {
    // The form of the version held now, before the request negotiates.
    auto f = types::filters::ToParamWithVersion(ClientVersion(), filter);
    if (!f) return {types::PluginsListResponse{}, f.error()};
    query.Set("filters", *f);
  }
  return decodeJSONAnswer<types::PluginsListResponse>(get(ctx, "/plugins", query));
}

}  // namespace engine::client
