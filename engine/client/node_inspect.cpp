// Inspecting a cluster node.
#include "engine/api/types/drove/node.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace drove = api::types::drove;

// An ID that trimID refuses comes back as the error beside an empty Node and empty text, with no
// request made; otherwise decodeRawJSONAnswer builds all three results from the answer.
std::tuple<drove::Node, std::string, base::Error> Client::NodeInspectWithRaw(const base::Context& ctx,
                                                                             std::string_view nodeID) {
  auto id = trimID("node", nodeID);
  if (!id) return {drove::Node{}, std::string(), id.error()};
  return decodeRawJSONAnswer<drove::Node>(get(ctx, "/nodes/" + *id, {}));
}

}  // namespace engine::client
