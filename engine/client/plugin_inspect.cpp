// Inspecting a plugin.
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace types = api::types;

std::tuple<types::Plugin, std::string, base::Error> Client::PluginInspectWithRaw(const base::Context& ctx,
                                                                                 std::string_view name) {
  auto id = trimID("plugin", name);
  if (!id) return {types::Plugin{}, std::string(), id.error()};
  // The path ends in "/json", which the node's inspect path does not. The result of get goes to
  // the decoder whole, so a failed request is also reported through the tuple.
  return decodeRawJSONAnswer<types::Plugin>(get(ctx, "/plugins/" + *id + "/json", {}));
}

}  // namespace engine::client
