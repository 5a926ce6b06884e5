/*
 * Recognises followed container log calls and wraps their response body so that the stream can end
 * after its container has. The body and a background watch share a FollowState: the body adds up
 * the bytes it hands out, and the watch inspects the container and reads that count. To end the
 * stream, the watch sets a flag and calls cut; the body then turns the failed read into end of
 * file. Closing or destroying the body stops the watch.
 */
#include "agent/pkg/velkor/follow.h"

#include <atomic>
#include <cctype>

#include "agent/pkg/logs/logs.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/task.h"
#include "engine/api/types/container/container.h"
#include "engine/client/errdefs.h"

namespace agent::velkor {

namespace {

// "false" as the engine reads a query flag.
bool FalseFlag(const std::string& value) {
  // An empty flag counts as false, and so does " No " once trimmed and lowered; a value off this
  // list, such as "2", counts as true.
  std::string v = base::ToLower(base::TrimSpace(value));
  return v.empty() || v == "0" || v == "no" || v == "false" || v == "none";
}

// The states of a container whose log stream can grow no more.
bool Over(const engine::api::types::container::InspectResponse& c) {
  // With no state known the container is taken as not ended, so its stream is left alone.
  if (!c.State) return false;
  const std::string& s = c.State->Status;
  return s == "exited" || s == "dead" || s == "removing" || s == "stopped";
}

// What the body and its watch share.
struct FollowState {
  std::atomic<int64_t> read{0};   // bytes handed out so far
  std::atomic<bool> cut{false};   // the watch ended the stream
};

class FollowBody final : public base::ReadCloser {
 public:
  FollowBody(base::http::BodyPtr body, std::shared_ptr<FollowState> state, base::CancelFunc stop)
      : body_(std::move(body)), state_(std::move(state)), stop_(std::move(stop)) {}
  // Stops the watch even for a body that is dropped without Close.
  ~FollowBody() override { stop_(); }

  base::Result<size_t> Read(char* p, size_t n) override {
    auto got = body_->Read(p, n);
    if (got) {
      // Relaxed order is enough: the watch just compares totals, and no other data is published
      // through this counter.
      state_->read.fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
      return got;
    }
    // The read that the watch's cut ended is the stream's end.
    if (state_->cut.load()) return base::ErrEOF();
    return got;
  }
  base::Error Close() override {
    stop_();
    return body_->Close();
  }

 private:
  base::http::BodyPtr body_;
  std::shared_ptr<FollowState> state_;
  base::CancelFunc stop_;
};

void Watch(const base::Context& ctx, const base::CancelFunc& cut, FollowState& state, engine::client::Client& engine,
           std::string ref) {
  // Until ended is set, a round inspects the container; after that only the byte count is
  // compared. Say the look at 2 s finds it exited with 500 bytes read: 800 at 4 s means another
  // round, and 800 again at 6 s ends the stream.
  bool ended = false;
  int64_t seen = 0;
  while (!base::Sleep(ctx, kFollowCheck)) {
    if (ended) {
      int64_t now = state.read.load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        continue;
      }
      logs::Logger().Debug("Ending the log stream of a container that has ended", "container_id", ref);
      // The flag goes up before the cancel, or a read woken by cut could find it still down and
      // report an error in place of end of file.
      state.cut.store(true);
      cut();
      return;
    }
    auto [c, err] = engine.ContainerInspect(ctx, ref);
    if (err) {
      if (ctx.Err()) return;
      // Another failure says nothing of the container: look again.
      if (!engine::client::IsNotFound(err)) continue;
      ended = true;
    } else {
      // Later looks are by id: the name may pass to another container.
      if (!c.ID.empty()) ref = c.ID;
      ended = Over(c);
    }
    seen = state.read.load(std::memory_order_relaxed);
  }
}

}  // namespace

std::optional<LogFollow> LogFollowOf(const base::http::Request& r) {
  std::string_view path = r.url.path;
  constexpr std::string_view kLogs = "/logs", kContainers = "/containers/";
  if (r.method != "GET" || path.size() < kLogs.size() || path.substr(path.size() - kLogs.size()) != kLogs)
    return std::nullopt;
  LogFollow f;
  // For "/v1.41/containers/web/logs" the suffix goes, "1.41" becomes the version, and "web" is
  // left as the ref. "/containers/logs" is refused, since the rest lacks the slash after
  // "containers".
  path.remove_suffix(kLogs.size());
  if (path.substr(0, 2) == "/v") {
    size_t slash = path.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view v = path.substr(2, slash - 2);
    size_t dot = v.find('.');
    auto digits = [](std::string_view s) {
      if (s.empty()) return false;
      for (char ch : s)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
      return true;
    };
    // Digits are needed on both sides of the first dot, so "/v1/", "/v1.41.2/" and "/volumes/" are
    // all refused.
    if (dot == std::string_view::npos || !digits(v.substr(0, dot)) || !digits(v.substr(dot + 1))) return std::nullopt;
    f.version = std::string(v);
    path.remove_prefix(slash);
  }
  if (path.substr(0, kContainers.size()) != kContainers) return std::nullopt;
  path.remove_prefix(kContainers.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  if (FalseFlag(r.url.Query().Get("follow"))) return std::nullopt;
  f.ref = std::string(path);
  return f;
}

base::http::BodyPtr BoundFollow(const base::Context& ctx, base::CancelFunc cut, base::http::BodyPtr body,
                                std::shared_ptr<engine::client::Client> engine, LogFollow follow) {
  // Shared ownership, since the watch task and the body may each outlive the other.
  auto state = std::make_shared<FollowState>();
  // A context of its own lets the body stop the watch without cancelling ctx itself.
  auto [wctx, stop] = base::WithCancel(ctx);
  auto watch = base::TryGo(
      [wctx = wctx, cut, state, engine, ref = std::move(follow.ref)] { Watch(wctx, cut, *state, *engine, ref); },
      "velkor-log-follow");
  // Without its watch the stream is the engine's alone, as before.
  if (!watch) logs::Logger().Warn("Failed to watch a followed log stream", "err", watch.error().Message());
  return std::make_shared<FollowBody>(std::move(body), std::move(state), stop);
}

}  // namespace agent::velkor
