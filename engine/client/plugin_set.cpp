// Changing a plugin's settings.
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

base::Error Client::PluginSet(const base::Context& ctx, std::string_view name, const std::vector<std::string>& args) {
  auto id = trimID("plugin", name);
  if (!id) return id.error();
  // args is encoded by post as a JSON array; a vector is not a nullable type, so even an empty one
  // sends a body.
  ServerResponse r = post(ctx, "/plugins/" + *id + "/set", {}, args);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
