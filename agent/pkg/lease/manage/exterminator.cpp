/*
 * Turns the messages of one lease's actor into a single termination call at the lease service. An
 * interrupt request makes the call and then stops the actor, so a stopping message follows; a flag
 * shared by both turns keeps that one from terminating again.
 */
#include "agent/pkg/lease/manage/exterminator.h"

#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/logs.h"

namespace agent::lease::manage {

actor::Props exterminatorProps(bool terminateRemoteWorkers, lease::Lease lease, int index,
                               std::shared_ptr<lease::Client> client, base::Duration limit) {
  // By-value captures are const in this lambda, so the flag sits behind a pointer. It belongs to
  // the props, so each lease needs props of its own.
  auto done = std::make_shared<bool>(false);
  return actor::Props::FromFunc([=](actor::Context& ctx) {
    if (*done) return;
    const actor::Message& m = ctx.Message();
    bool interrupt = m.Is<InterruptRequest>();
    bool stopping = m.Is<actor::Stopping>();
    if (interrupt || (stopping && terminateRemoteWorkers)) {
      logs::Logger().Info("Terminating the worker...", "worker_id", lease.ID, "index", index);
      // Bounded by the system's end as well: a stop that gave up waiting
      // for this turn closes the system, and the manager it serves goes.
      auto [tctx, release] = base::WithTimeout(ctx.SystemContext(), limit);
      // A failure, a missing client included, is only logged and still sets the flag: the stop
      // does not retry.
      if (base::Error err = client ? client->TerminateLease(tctx, lease, index) : base::New("no lease client")) {
        logs::Logger().Warn("Failed to terminate the worker", "worker_id", lease.ID, "index", index, "err", err);
      }
      release();
      *done = true;
    }
    if (interrupt) ctx.Stop(ctx.Self());
    if (stopping && !terminateRemoteWorkers) {
      logs::Logger().Trace("Remote workers termination is disabled, skipping...", "worker_id", lease.ID, "index",
                           index);
    }
  });
}

}  // namespace agent::lease::manage
