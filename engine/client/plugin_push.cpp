// Pushing a plugin to its registry.
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

base::Result<base::http::BodyPtr> Client::PluginPush(const base::Context& ctx, std::string_view name,
                                                     std::string_view registryAuth) {
  auto id = trimID("plugin", name);
  if (!id) return id.error();
  base::http::Header headers;
  // Sent even when empty: the engine reads the header, not its absence.
  headers.Set("X-Registry-Auth", std::string(registryAuth));
  ServerResponse r = post(ctx, "/plugins/" + *id + "/push", {}, nullptr, headers);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->body;
}

}  // namespace engine::client
