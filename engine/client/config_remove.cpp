// Removing a config.
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

// The response is closed whether or not the request failed, since nothing in its body is needed;
// the request's own error is the result.
base::Error Client::ConfigRemove(const base::Context& ctx, std::string_view id) {
  auto trimmed = trimID("config", id);
  if (!trimmed) return trimmed.error();
  if (auto err = NewVersionError(ctx, "1.30", "config remove")) return err;
  ServerResponse r = delete_(ctx, "/configs/" + *trimmed, {});
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
