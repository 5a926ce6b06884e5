// The slot router "leases": the cloud runtime's child of the manager actor.
// It spawns one lease actor per slot ("lease-0", "lease-1", ...) when it
// starts and sends each handler request to one of them: to the request's
// direct slot when it names one, else to the slot its session hash was
// given (new hashes take the slots in turn). Interrupts go to every slot,
// in slot order; the lease actors' permanent failures go up to the manager
// actor.
//
//   auto props = actor::Props::FromProducer([=] { return newRouterActor(n, slotProps, logger); })
//                    .WithReceiverMiddleware(manage::Logged(logger));
//   ctx.SpawnPrefix(props, "leases");
//
// Its state is touched only inside Receive, one message at a time.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "actor/actor.h"
#include "agent/pkg/logs/logger.h"

namespace agent::lease::manage {

// Session hashes remembered by one router; the least recently used drops
// out beyond this many, so that clients inventing hashes cannot grow it
// without bound.
inline constexpr size_t kMaxAssignedHashes = 4096;

// The failures of a router's slots as its supervisor saw them, by actor id;
// touched in the router's turns only.
using slotFailures = std::map<std::string, base::Error>;

class routerActor : public actor::Actor {
 public:
  routerActor(int capacity, std::function<actor::Props(int)> props, logs::Slog logger,
              std::shared_ptr<slotFailures> failures = nullptr);

  void Receive(actor::Context& ctx) override;
  // The slot of a session hash: the one it has, else the next in turn.
  int indexForHash(const std::string& hash);

  std::vector<actor::Ref> routes;  // slot i at position i
  std::function<actor::Props(int)> props;
  int nextIndex = 0;
  logs::Slog logger;  // component "routing"

 private:
  int capacity_;
  bool ending_ = false;  // stopping or restarting: the slots end as told
  std::shared_ptr<slotFailures> failures_;
  // Most recently used first.
  std::list<std::pair<std::string, int>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> assignedIndexes_;
};

std::unique_ptr<routerActor> newRouterActor(int capacity, std::function<actor::Props(int)> props,
                                            logs::Slog logger);

// The router's props as the manager spawns it: its supervisor notes each
// slot's failures, and a slot that stops for good after failing fails the
// router with that failure (a restart gives fresh slots; a router failing
// too often ends the runtime, and with it the lease manager).
actor::Props routerProps(int capacity, std::function<actor::Props(int)> props, logs::Slog logger);

}  // namespace agent::lease::manage
