#include "agent/pkg/lease/manage/local_lease.h"

#include <fmt/format.h>

#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/events/records.h"

namespace agent::lease::manage {

std::string LocalLeaseID(const std::string& name, const std::string& installation_id) {
  return fmt::format("l-local-{}-{}", name, installation_id);
}

LocalLeaseActor::LocalLeaseActor(lease::LocalLease lease, std::shared_ptr<broker::EngineKeeper> keeper,
                                 std::shared_ptr<lease::Client> client, logs::Slog logger)
    : keeper(std::move(keeper)), lease(std::move(lease)), client(std::move(client)), logger(std::move(logger)) {}

void LocalLeaseActor::start() {
  // Its own context: the proxy's engine connections live as long as the actor.
  auto [ctx, c] = base::WithCancel(base::Background());
  cancel = c;
  auto dialer = tunnel::NewLocalVelkorDialer(lease.Runtime.Host);
  if (!dialer) {
    logger.Warn("Failed to create local velkor dialer", "runtime", lease.Runtime.Name, "host", lease.Runtime.Host,
                "err", dialer.error());
    proxy = localRuntimeUnavailableHandler(lease.Runtime.Name);
    return;
  }
  proxy = velkor::NewAPIProxy(ctx, *dialer, lease.ID, logger);
  logger.Info("Serving the local runtime", "runtime", lease.Runtime.Name, "host", lease.Runtime.Host, "worker_id",
              lease.ID);
  // Queued, never waited for: the keeper's subscriptions may be waiting for
  // this actor (an ended keeper refuses at once).
  if (keeper) keeper->Submit(EngineStartedAction{.LeaseID = lease.ID, .Dialer = *dialer});
}

void LocalLeaseActor::stopping() {
  if (stopped_) return;
  stopped_ = true;
  if (cancel) cancel();
  if (keeper) keeper->Submit(EngineStoppingAction{.LeaseID = lease.ID});
}

void LocalLeaseActor::Receive(actor::Context& ctx) {
  const actor::Message& m = ctx.Message();
  if (m.Is<actor::Started>()) {
    start();
    // The same handler for every request until the stop.
    if (ctx.Parent()) ctx.Request(ctx.Parent(), PublishedHandler{proxy});
  } else if (m.Is<actor::Stopping>()) {
    stopping();
  } else if (m.Is<HandlerRequest>()) {
    ctx.Respond(HandlerReply{proxy});
  } else if (auto err = m.AsError(); err && dynamic_cast<const velkor::events::PermanentEventsError*>(err.node())) {
    ctx.Forward(ctx.Parent());
    ctx.Poison(ctx.Self());
  }
  // Anything else, interrupts among them, changes nothing here.
}

void LocalLeaseActor::Ending(actor::Context& ctx, bool restart) {
  stopping();
  // Calls stop taking the proxy whose context has ended; the fresh instance
  // publishes its own.
  if (restart && ctx.Parent()) ctx.Request(ctx.Parent(), PublishedHandler{});
}

actor::Props NewLocalLease(const std::string& name, const std::string& host, const std::string& installation_id,
                           std::shared_ptr<broker::EngineKeeper> keeper, std::shared_ptr<lease::Client> client,
                           logs::Slog logger) {
  lease::LocalLease l{.ID = LocalLeaseID(name, installation_id), .Runtime = {.Name = name, .Host = host}};
  return actor::Props::FromProducer([l, keeper, client, logger] {
    return std::make_unique<LocalLeaseActor>(l, keeper, client, logger);
  });
}

}  // namespace agent::lease::manage
