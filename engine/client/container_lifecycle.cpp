// Changing a container's state: start, stop, restart, kill, pause,
// unpause, remove, rename and update.
#include "engine/api/types/container/hostconfig.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/container/responses.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace container = api::types::container;

namespace {

// The answer closed, its error returned.
base::Error closed(ServerResponse r) {
  // The body is closed on success too, because the callers hand back only the error and nobody
  // else could close it. r is held by value, so its error can be moved out.
  ensureReaderClosed(r.resp);
  return std::move(r.err);
}

// POST /containers/{id}/<action> with query and no body.
base::Error postContainerAction(Client& cli, const base::Context& ctx, std::string_view containerID,
                                std::string_view action, const base::url::Values& query = {}) {
  // The identifier is trimmed before it goes into the path: "  web\t" becomes
  // /containers/web/start. A blank one ends here, before the engine is contacted.
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  return closed(cli.post(ctx, "/containers/" + *id + "/" + std::string(action), query, nullptr));
}

// The query of stop and restart: "t" whenever a time-out is given, and the
// signal only for engines that know it (older ones would refuse the
// request, and stopping matters more than the signal).
base::Result<base::url::Values> stopQuery(Client& cli, const base::Context& ctx, const container::StopOptions& options) {
  base::url::Values query;
  // Timeout is an optional, so 0 and negative values count as given: 0 sends t=0 and -1 sends
  // t=-1. Only an absent one leaves the waiting time to the engine.
  if (options.Timeout) query.Set("t", std::to_string(*options.Timeout));
  if (!options.Signal.empty()) {
    // This has to run before ClientVersion() is read, since a negotiating client may not have
    // settled its version yet. If it fails, the caller gets the error and sends no stop or
    // restart. Without a signal the step is skipped, as nothing else here depends on the version.
    if (auto err = cli.checkVersion(ctx)) return err;
    // With "SIGINT", version 1.42 sends signal=SIGINT, while 1.41 drops it without an error and
    // keeps "t".
    if (!api::types::versions::LessThan(cli.ClientVersion(), "1.42")) query.Set("signal", options.Signal);
  }
  return query;
}

}  // namespace

base::Error Client::ContainerStart(const base::Context& ctx, std::string_view containerID,
                                   const container::StartOptions& options) {
  base::url::Values query;
  // An empty field adds no key, so a plain start goes out with an empty query.
  if (!options.CheckpointID.empty()) query.Set("checkpoint", options.CheckpointID);
  if (!options.CheckpointDir.empty()) query.Set("checkpoint-dir", options.CheckpointDir);
  return postContainerAction(*this, ctx, containerID, "start", query);
}

base::Error Client::ContainerStop(const base::Context& ctx, std::string_view containerID,
                                  const container::StopOptions& options) {
  // The identifier is checked before stopQuery, which may have to contact the engine to learn its
  // version. In the other order a blank identifier could cause a ping before it was refused.
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  auto query = stopQuery(*this, ctx, options);
  if (!query) return query.error();
  return closed(post(ctx, "/containers/" + *id + "/stop", *query, nullptr));
}

base::Error Client::ContainerRestart(const base::Context& ctx, std::string_view containerID,
                                     const container::StopOptions& options) {
  // As in ContainerStop, this check must stay ahead of stopQuery so that a blank identifier causes
  // no traffic.
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  auto query = stopQuery(*this, ctx, options);
  if (!query) return query.error();
  return closed(post(ctx, "/containers/" + *id + "/restart", *query, nullptr));
}

base::Error Client::ContainerKill(const base::Context& ctx, std::string_view containerID, std::string_view signal) {
  base::url::Values query;
  // An empty signal is left out, and the engine then uses its own default.
  if (!signal.empty()) query.Set("signal", std::string(signal));
  return postContainerAction(*this, ctx, containerID, "kill", query);
}

base::Error Client::ContainerPause(const base::Context& ctx, std::string_view containerID) {
  return postContainerAction(*this, ctx, containerID, "pause");
}

base::Error Client::ContainerUnpause(const base::Context& ctx, std::string_view containerID) {
  return postContainerAction(*this, ctx, containerID, "unpause");
}

base::Error Client::ContainerRemove(const base::Context& ctx, std::string_view containerID,
                                    const container::RemoveOptions& options) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  base::url::Values query;
  // Each flag is sent only when set; a false one is left out, not sent as 0.
  if (options.RemoveVolumes) query.Set("v", "1");
  if (options.RemoveLinks) query.Set("link", "1");
  if (options.Force) query.Set("force", "1");
  // Removal is a DELETE on the container itself with no action in the path, so it cannot go
  // through postContainerAction.
  return closed(delete_(ctx, "/containers/" + *id, query));
}

base::Error Client::ContainerRename(const base::Context& ctx, std::string_view containerID,
                                    std::string_view newContainerName) {
  base::url::Values query;
  // Always sent: the engine, not the client, judges an empty name.
  query.Set("name", std::string(newContainerName));
  return postContainerAction(*this, ctx, containerID, "rename", query);
}

std::pair<container::UpdateResponse, base::Error> Client::ContainerUpdate(const base::Context& ctx,
                                                                          std::string_view containerID,
                                                                          const container::UpdateConfig& updateConfig) {
  auto id = trimID("container", containerID);
  if (!id) return {container::UpdateResponse{}, id.error()};
  // The limits travel as the request body, not as a query. The answer is decoded here instead of
  // merely closed because it carries the engine's warnings.
  return decodeJSONAnswer<container::UpdateResponse>(post(ctx, "/containers/" + *id + "/update", {}, updateConfig));
}

}  // namespace engine::client
