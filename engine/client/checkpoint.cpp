// Creating, deleting and listing container checkpoints.
#include "engine/api/types/checkpoint/checkpoint.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/path_segments.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace checkpoint = api::types::checkpoint;

base::Error Client::CheckpointCreate(const base::Context& ctx, std::string_view container,
                                     const checkpoint::CreateOptions& options) {
  // The trimmed id is what goes into the path; an empty one fails here, before any request.
  auto id = trimID("container", container);
  if (!id) return id.error();
  // The options travel as the JSON body, so the query stays empty.
  ServerResponse r = post(ctx, "/containers/" + *id + "/checkpoints", {}, options);
  // Closed whether or not the request failed, since an error can come with an answer.
  ensureReaderClosed(r.resp);
  return r.err;
}

base::Error Client::CheckpointDelete(const base::Context& ctx, std::string_view container,
                                     const checkpoint::DeleteOptions& options) {
  auto id = trimID("container", container);
  if (!id) return id.error();
  // The checkpoint id becomes the last path segment, and the path is cleaned before sending. With
  // container "web", an id of ".." would turn /containers/web/checkpoints/.. into /containers/web,
  // and the DELETE would then be aimed at the container itself.
  if (auto err = refuseDotSegments("checkpoint", options.CheckpointID)) return err;
  base::url::Values query;
  // Sent only when given, so an empty directory is not mistaken for a chosen one.
  if (!options.CheckpointDir.empty()) query.Set("dir", options.CheckpointDir);
  ServerResponse r = delete_(ctx, "/containers/" + *id + "/checkpoints/" + options.CheckpointID, query);
  ensureReaderClosed(r.resp);
  return r.err;
}

std::pair<std::vector<checkpoint::Summary>, base::Error> Client::CheckpointList(
    const base::Context& ctx, std::string_view container, const checkpoint::ListOptions& options) {
  // The container goes out as given, even empty; only a segment that would
  // move the request to another route is refused.
  if (auto err = refuseDotSegments("container", container)) return {{}, err};
  base::url::Values query;
  if (!options.CheckpointDir.empty()) query.Set("dir", options.CheckpointDir);
  // A failed request gives an empty list with its error, so callers check the error before they
  // trust an empty list.
  return decodeJSONAnswer<std::vector<checkpoint::Summary>>(
      get(ctx, "/containers/" + std::string(container) + "/checkpoints", query));
}

}  // namespace engine::client
