/*
 * Lists all containers of a host, picks those of the product family by label, and removes them by
 * force from a small set of parallel tasks. The tasks draw from one queue and record their results
 * in one shared state under its mutex, so a failed removal is noted and the others go on. When all
 * tasks have ended, the counts become the return value, with an errorTerminate if anything failed.
 */
#include "agent/pkg/velkor/terminate.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/task.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/options.h"

namespace agent::velkor {

namespace {

constexpr std::string_view kFamilyPrefix = "org.quorvane";
constexpr char kReaperLabel[] = "org.quorvane.kelmo";
constexpr auto kRemoveLimit = std::chrono::seconds(10);
// Removals under way at once: enough to be quick, few enough not to flood
// the engine (or the worker's tunnel) with a task per container.
constexpr int kParallelRemovals = 8;

// The reaper's label rules a container out even when a family label was seen before it, so the
// result does not depend on the order of the labels. A container without labels is not selected.
bool Selected(const engine::api::types::container::Summary& c) {
  if (!c.Labels) return false;
  bool family = false;
  for (const auto& [key, value] : *c.Labels) {
    if (key == kReaperLabel) return false;
    if (key.compare(0, kFamilyPrefix.size(), kFamilyPrefix) == 0) family = true;
  }
  return family;
}

}  // namespace

std::string errorTerminate::Text() const {
  return "failed to terminate " + std::to_string(failedIDs.size()) +
         " containers with last error: " + lastError.Message();
}

std::pair<int, base::Error> TerminateContainers(const base::Context& ctx, const std::string& host) {
  auto cli = NewInternalClient(host);
  if (!cli) return {0, base::Wrap(cli.error(), "create velkor client")};
  engine::api::types::container::ListOptions opts;
  // Without this the engine lists running containers only, and stopped ones would stay behind.
  opts.All = true;
  auto [list, err] = (*cli)->ContainerList(ctx, opts);
  if (err) {
    (*cli)->Close().Ignore();
    return {0, base::Wrap(err, "list reusable containers")};
  }
  std::deque<engine::api::types::container::Summary> todo;
  for (auto& c : list) {
    if (Selected(c)) todo.push_back(std::move(c));
  }

  struct Shared {
    std::mutex mu;  // guards everything below
    std::deque<engine::api::types::container::Summary> todo;
    int removed = 0;
    std::vector<std::string> failed;
    base::Error last;
  };
  auto shared = std::make_shared<Shared>();
  shared->todo = std::move(todo);
  auto client = *cli;
  base::WaitGroup wg;
  // Three containers get three tasks, twenty get eight. With none, no task starts, the wait ends
  // at once and the result is 0 without an error.
  int workers = std::min<int>(kParallelRemovals, static_cast<int>(shared->todo.size()));
  for (int i = 0; i < workers; ++i) {
    wg.Go([shared, client, ctx] {
      for (;;) {
        engine::api::types::container::Summary c;
        {
          // The lock covers only the taking of one entry. Holding it during the removal would make
          // the tasks run one after another.
          std::lock_guard lk(shared->mu);
          if (shared->todo.empty()) return;
          c = std::move(shared->todo.front());
          shared->todo.pop_front();
        }
        // Each removal has its own limit, so one that hangs costs its task ten seconds at most;
        // being derived from ctx, it also ends when the caller's context does.
        auto [rctx, cancel] = base::WithTimeout(ctx, kRemoveLimit);
        engine::api::types::container::RemoveOptions ro;
        ro.Force = true;
        base::Error rerr = client->ContainerRemove(rctx, c.ID, ro);
        cancel();
        if (rerr) {
          logs::Logger().Info("Failed to remove container", "id", c.ID, "image", c.Image, "err", rerr);
          std::lock_guard lk(shared->mu);
          shared->failed.push_back(c.ID.substr(0, 12));
          // With several failures, the one recorded latest stays, whichever container it belongs
          // to.
          shared->last = rerr;
        } else {
          logs::Logger().Info("Removed container", "id", c.ID, "image", c.Image);
          std::lock_guard lk(shared->mu);
          ++shared->removed;
        }
      }
    }, "terminate-containers");
  }
  // The tasks use the client until they return, so it may be closed only after this wait.
  wg.Wait();
  client->Close().Ignore();
  std::lock_guard lk(shared->mu);
  if (shared->failed.empty()) return {shared->removed, base::Error()};
  return {shared->removed, base::Make<errorTerminate>(shared->failed, shared->last)};
}

}  // namespace agent::velkor
