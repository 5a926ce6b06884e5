// The manager actor: the root of the lease manager's actor tree. It keeps one
// runtime child (the cloud router "leases", the local runtime "local-lease"
// or the embedded runtime "embedded"), passes handler requests and
// interrupts to it, replaces it on each runtime switch, and stops the lease
// manager on a permanent failure.
//
//   props = actor::Props::FromProducer([m, log] { return std::make_unique<ManagerActor>(m, log); });
//
// Its state is touched only inside Receive, one message at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actor/actor.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/logs/logger.h"

namespace agent::lease::manage {

class ManagerActor : public actor::Actor {
 public:
  // manager outlives the actor (it owns the actor system).
  ManagerActor(Manager* manager, logs::Slog logger);

  void Receive(actor::Context& ctx) override;

  // The cloud router's props and the prefix "leases".
  RuntimeChild newQXCRouter();

  // The props of a child with the logging middleware on logger.
  actor::Props logged(actor::Props props) const;

  Manager& manager;
  actor::Ref router;  // the current runtime child; empty until the start and once it has ended
  logs::Slog logger;  // component "lease-manager-behavior"

 private:
  struct Switch {
    std::string type, name, host;
  };
  void switchTo(actor::Context& ctx, const Switch& to);
  void spawn(actor::Context& ctx, const Switch& to);
  // Passes the requests held during a wait to the new child.
  void replay(actor::Context& ctx);
  void failed(const base::Error& cause, std::string_view text);

  std::string routerType_;
  // The runtime child that ended on its own while current (router is then
  // empty), until a switch spawns the next one.
  actor::Ref ended_;
  bool stopping_ = false;  // the tree is being stopped: children end as told
  uint64_t switches_ = 0;  // RuntimeChanged handled
  // Embedded children told to stop that have not ended yet: a new one waits
  // for them (one VM on one disk), and so do the requests meanwhile.
  std::vector<actor::Ref> stoppingEmbedded_;
  std::optional<Switch> pending_;
  std::vector<actor::Envelope> held_;
};

// The runtime children built into this tree. The cloud router and the
// embedded runtime actor come with their own components; until a factory
// is given for them, these stand in: the cloud one answers the agent's own
// calls as an idle engine and leaves the rest to the handler time-out, the
// embedded one answers that its VM is not started.
RuntimeFactory DefaultCloudRuntime();
RuntimeFactory DefaultEmbeddedRuntime();
RuntimeFactory LocalRuntime();

}  // namespace agent::lease::manage
