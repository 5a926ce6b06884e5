/*
 * Holds kill, stop and delete calls for containers while a shared flag is up, then passes them
 * down the chain. One handler serves all three routes: it lets marked internal calls through,
 * looks up the container's image, notifies once, and then polls the flag each second.
 */
#include "agent/pkg/velkor/freeze.h"

#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/jsonedit.h"
#include "engine/api/types/container/container.h"

namespace agent::velkor {

namespace {

// The client is built over next, so the lookup enters the chain below this middleware.
base::Result<engine::api::types::container::InspectResponse> inspect(const base::Context& ctx,
                                                                     const RoundTripperPtr& next,
                                                                     const std::string& ref) {
  auto cli = NewChainClient(next, false);
  if (!cli) return cli.error();
  auto [info, err] = (*cli)->ContainerInspect(ctx, ref);
  (*cli)->Close().Ignore();
  if (err) return err;
  return info;
}

}  // namespace

Middleware FreezeMiddleware(const config::Config& cfg, NotifyFunc notify) {
  return FreezeMiddleware(cfg.EnableFreeze(), std::move(notify));
}

// clock is captured by reference and must outlive the middleware. The flag is shared, so a change
// reaches calls already held.
Middleware FreezeMiddleware(std::shared_ptr<std::atomic<bool>> enabled, NotifyFunc notify, base::Clock& clock) {
  APIHandlerFunc handler = [enabled, notify = std::move(notify), &clock](
                               const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
    if (req->header.Get(lease::kInternalCallHeader) == "true" || !enabled->load()) return next->RoundTrip(req);
    std::string ref = base::http::Vars(*req)["containerId"];
    logs::Logger().Info("Freeze is enabled, waiting for unfreeze before processing...", "container_id", ref);

    // The limit covers the lookup alone; the hold has none.
    auto [ictx, cancel] = base::WithTimeout(req->ctx, std::chrono::seconds(3));
    auto info = inspect(ictx, next, ref);
    cancel();
    // A failed lookup means no notice and no hold.
    if (!info) {
      logs::Logger().Error("Cannot inspect container", "container_id", ref, "err", info.error());
      return next->RoundTrip(req);
    }
    std::string image = info->Config ? info->Config->Image : "";
    // A ref shorter than 12 characters, such as "web", stays whole.
    notify("{\"message\":" + QuoteJSON("Container '" + ref.substr(0, 12) + "' with image '" + image + "' is frozen") +
           "}");

    auto ticker = clock.NewTicker(std::chrono::seconds(1));
    bool gone = false;
    while (enabled->load() && !gone) {
      // Wakes at once when the client leaves, but sees the flag go down only at the next tick, up
      // to about a second later.
      base::Select(base::OnRecv(ticker->C(), [](auto) {}), base::OnDone(req->ctx, [&] { gone = true; }));
    }
    ticker->Stop();
    return next->RoundTrip(req);
  };
  // The handler reads "containerId", so each pattern must use that name.
  return NewMiddlewareChain({
      NewAPIMiddleware(Route("POST", "/containers/{containerId}/kill"), handler),
      NewAPIMiddleware(Route("POST", "/containers/{containerId}/stop"), handler),
      NewAPIMiddleware(Route("DELETE", "/containers/{containerId}"), handler),
  });
}

}  // namespace agent::velkor
