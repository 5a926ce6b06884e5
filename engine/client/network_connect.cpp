// Connecting a container to a network and disconnecting it.
#include "engine/api/types/network/options.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace network = api::types::network;

// Both IDs are trimmed and checked before the request, the network first, so when both are bad the
// error names the network.
base::Error Client::NetworkConnect(const base::Context& ctx, std::string_view networkID,
                                   std::string_view containerID, const network::EndpointSettings* config) {
  auto net = trimID("network", networkID);
  if (!net) return net.error();
  auto container = trimID("container", containerID);
  if (!container) return container.error();
  network::ConnectOptions body{.Container = *container};
  // With a null config the field stays unset and drops out of the body, which is then just
  // {"Container":"c2"} for container c2.
  if (config) body.EndpointConfig = *config;
  ServerResponse r = post(ctx, "/networks/" + *net + "/connect", {}, body);
  ensureReaderClosed(r.resp);
  return r.err;
}

// Follows the same order as NetworkConnect: network, then container, then one request whose answer
// is closed before its error is returned.
base::Error Client::NetworkDisconnect(const base::Context& ctx, std::string_view networkID,
                                      std::string_view containerID, bool force) {
  auto net = trimID("network", networkID);
  if (!net) return net.error();
  auto container = trimID("container", containerID);
  if (!container) return container.error();
  // Force goes into the JSON body, not the query, and is sent when false too.
  network::DisconnectOptions body{.Container = *container, .Force = force};
  ServerResponse r = post(ctx, "/networks/" + *net + "/disconnect", {}, body);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
