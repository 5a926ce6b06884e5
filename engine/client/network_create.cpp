// Creating a network.
#include "engine/api/types/network/create.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace network = api::types::network;

std::pair<network::CreateResponse, base::Error> Client::NetworkCreate(const base::Context& ctx, std::string_view name,
                                                                     const network::CreateOptions& options) {
  // The body depends on the engine's version, so settle it first.
  if (auto err = checkVersion(ctx)) return {network::CreateResponse{}, err};
  network::CreateRequest req;
  static_cast<network::CreateOptions&>(req) = options;
  req.Name = std::string(name);
  // Engines from 1.44 on refuse duplicate names themselves and no longer
  // take the flag; older ones create a second network unless told not to.
  if (api::types::versions::LessThan(ClientVersion(), "1.44")) req.CheckDuplicate = true;
  return decodeJSONAnswer<network::CreateResponse>(post(ctx, "/networks/create", {}, req));
}

}  // namespace engine::client
