// Attaching to a container's standard streams.
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"

namespace engine::client {

namespace container = api::types::container;

// Options that are off are left out of the query instead of being sent as "0", so Stream and
// Stdout alone give "stream=1&stdout=1". The POST has no body. It goes through postHijacked
// because the caller gets a connection to carry the streams, not a decoded answer.
base::Result<HijackedResponse> Client::ContainerAttach(const base::Context& ctx, std::string_view containerID,
                                                       const container::AttachOptions& options) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  base::url::Values query;
  if (options.Stream) query.Set("stream", "1");
  if (options.Stdin) query.Set("stdin", "1");
  if (options.Stdout) query.Set("stdout", "1");
  if (options.Stderr) query.Set("stderr", "1");
  if (!options.DetachKeys.empty()) query.Set("detachKeys", options.DetachKeys);
  if (options.Logs) query.Set("logs", "1");
  base::http::Header headers;
  headers.Set("Content-Type", "text/plain");
  return postHijacked(ctx, "/containers/" + *id + "/attach", query, nullptr, headers);
}

}  // namespace engine::client
