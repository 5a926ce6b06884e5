// Inspecting a network.
#include "engine/api/types/network/network.h"
#include "engine/api/types/network/options.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace network = api::types::network;

// A bad ID gives an empty record and no bytes. After a decoding failure the bytes still come back
// beside the error, so a caller can show what the engine sent.
std::tuple<network::Inspect, std::string, base::Error> Client::NetworkInspectWithRaw(
    const base::Context& ctx, std::string_view networkID, const network::InspectOptions& options) {
  auto id = trimID("network", networkID);
  if (!id) return {network::Inspect{}, std::string(), id.error()};
  base::url::Values query;
  // Each key is sent just when its option is set, so default options give an empty query.
  if (options.Verbose) query.Set("verbose", "true");
  if (!options.Scope.empty()) query.Set("scope", options.Scope);
  return decodeRawJSONAnswer<network::Inspect>(get(ctx, "/networks/" + *id, query));
}

// Reads the whole body through NetworkInspectWithRaw and drops the bytes, so both methods report
// the same errors.
std::pair<network::Inspect, base::Error> Client::NetworkInspect(const base::Context& ctx, std::string_view networkID,
                                                               const network::InspectOptions& options) {
  auto [n, raw, err] = NetworkInspectWithRaw(ctx, networkID, options);
  return {std::move(n), std::move(err)};
}

}  // namespace engine::client
