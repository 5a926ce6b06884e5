// The connecting state as far as it goes without a connection: the
// obtained lease is kept and its requests are held, and an interrupt
// terminates the worker.
#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/lease_actor.h"

namespace agent::lease::manage {

actor::ReceiveFunc LeaseActor::connecting(actor::Context& ac, const discovery::Datacenter& zone,
                                          const lease::Lease& lease, bool diagnosis) {
  current = lease;
  ignored.clear();
  logger.Info("Zone was able to provide a VM, clear the exclusion list of zones", "zone", zone.ID);
  return [this, zone, id = lease.ID](actor::Context& c) {
    const actor::Message& m = c.Message();
    if (m.Is<HandlerRequest>()) {
      stash(c.Sender(), m);
      return;
    }
    if (!m.Is<InterruptRequest>()) return;
    deactivate(c, true);
    submit(broker::PassivationAction{.Idx = index(), .PreviousLeaseID = id});
    // The worker is being terminated: neither this actor nor a restarted
    // one asks for it again.
    cache.resetCache();
    current = lease::Lease{};
    // The requests it held go the way of any new request.
    unstash(c);
    toIdle(c, "", zone, "idle:interrupted");
  };
}

}  // namespace agent::lease::manage
