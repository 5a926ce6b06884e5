// Resizing the terminal of a container or of an exec.
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace container = api::types::container;

namespace {

// The size travels in the query as decimal text, so a Height of 40 and a Width of 120 become h=40
// and w=120; the request itself has no body.
base::Error resize(Client& cli, const base::Context& ctx, const std::string& path,
                   const container::ResizeOptions& options) {
  base::url::Values query;
  query.Set("h", std::to_string(options.Height));
  query.Set("w", std::to_string(options.Width));
  ServerResponse r = cli.postRaw(ctx, path, query, nullptr);
  // Success and failure both pass through here: the answer is closed unread, and only then does
  // its error go back.
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace

base::Error Client::ContainerResize(const base::Context& ctx, std::string_view containerID,
                                    const container::ResizeOptions& options) {
  // The path is built from the trimmed id, and an id that trimID refuses returns here, before a
  // request is sent.
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  return resize(*this, ctx, "/containers/" + *id + "/resize", options);
}

base::Error Client::ContainerExecResize(const base::Context& ctx, std::string_view execID,
                                        const container::ResizeOptions& options) {
  auto id = trimID("exec", execID);
  if (!id) return id.error();
  return resize(*this, ctx, "/exec/" + *id + "/resize", options);
}

}  // namespace engine::client
