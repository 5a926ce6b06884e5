// The exterminator: a child of the cloud lease actor, one per obtained
// lease, that terminates the worker at the lease service. An interrupt
// request forwarded to it terminates the worker and stops it; its own stop
// terminates the worker only when remote workers are to be terminated.
//
//   exterminator = ctx.SpawnPrefix(exterminatorProps(conf.TerminateRemoteWorkers, lease, slot, client),
//                                  "exterminator");
//
// Its state is touched only by its own actor.
#pragma once

#include <memory>

#include "actor/actor.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/lease.h"

namespace agent::lease::manage {

// The longest a termination may take: a lease service that does not answer
// must not hold up the stop of the actors. It ends sooner when the actor
// system closes.
inline constexpr base::Duration kTerminateTimeout = std::chrono::seconds(30);

// No logging middleware: it only terminates.
actor::Props exterminatorProps(bool terminateRemoteWorkers, lease::Lease lease, int index,
                               std::shared_ptr<lease::Client> client, base::Duration limit = kTerminateTimeout);

}  // namespace agent::lease::manage
