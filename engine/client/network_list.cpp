// Listing networks.
#include "engine/api/types/network/network.h"
#include "engine/api/types/network/options.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace network = api::types::network;

// A filter that cannot be encoded returns an empty list and its error before anything is sent. A
// failure while decoding can leave some networks in the list beside the error.
std::pair<std::vector<network::Inspect>, base::Error> Client::NetworkList(const base::Context& ctx,
                                                                         const network::ListOptions& options) {
  base::url::Values query;
  // Without filters the key is left out altogether, not sent as an empty value.
  if (options.Filters.Len() > 0) {
    // The form follows the version held now, before this request negotiates.
    auto f = api::types::filters::ToParamWithVersion(ClientVersion(), options.Filters);
    if (!f) return {{}, f.error()};
    query.Set("filters", *f);
  }
  return decodeJSONAnswer<std::vector<network::Inspect>>(get(ctx, "/networks", query));
}

}  // namespace engine::client
