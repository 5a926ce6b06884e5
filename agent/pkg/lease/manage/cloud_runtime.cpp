/*
 * Builds the props of the slot router from the manager's settings, with a function that turns a
 * slot's index into the props of its lease actor.
 */
#include "agent/pkg/lease/manage/cloud_runtime.h"

#include "agent/pkg/lease/manage/logged.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/router.h"

namespace agent::lease::manage {

RuntimeFactory CloudRuntime(ConnectingState connecting) {
  return [connecting](ManagerActor& parent, const std::string&, const std::string&) {
    Manager& m = parent.manager;
    // The values as they are now: a restarted actor is rebuilt from them.
    int slots = m.capacity < 1 ? 1 : m.capacity;
    logs::Slog logger = parent.logger;
    StateOptions opts{.conf = m.conf, .keys = m.keys, .connecting = connecting};
    // Captures copies, as it may run again after this call has returned. The slots share one lease
    // store; the index in its context tells each actor its own record.
    auto slotProps = [ctx = m.ctx, logger, client = m.client, cloud = m.cloud, keeper = m.keeper,
                      store = leasesOf(m.store), opts](int i) {
      return actor::Props::FromProducer(NewState(CurrentContext(ctx, i), logger, client, cloud, keeper, store, opts))
          .WithReceiverMiddleware(Logged(logger));
    };
    return RuntimeChild{routerProps(slots, slotProps, logger), "leases"};
  };
}

}  // namespace agent::lease::manage
