// A container's file system as the engine exports it (a tar stream).
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

base::Result<base::http::BodyPtr> Client::ContainerExport(const base::Context& ctx, std::string_view containerID) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  ServerResponse r = get(ctx, "/containers/" + *id + "/export", {});
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->body;
}

}  // namespace engine::client
