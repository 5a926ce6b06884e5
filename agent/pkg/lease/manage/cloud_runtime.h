// The cloud runtime of the lease manager: the slot router "leases" with one
// cloud lease actor per slot, built from what the manager holds (its
// context, clients, keeper, state store, options and key pair).
//
//   auto m = manage::NewManager(client, logger, keeper, {manage::WithRuntime("qxc", manage::CloudRuntime())});
//
// The factory holds no state of its own; the manager actor calls it.
#pragma once

#include "agent/pkg/lease/manage/lease_actor.h"
#include "agent/pkg/lease/manage/manager.h"

namespace agent::lease::manage {

// connecting: the lease actors' connecting state (empty: the built-in one).
RuntimeFactory CloudRuntime(ConnectingState connecting = nullptr);

}  // namespace agent::lease::manage
