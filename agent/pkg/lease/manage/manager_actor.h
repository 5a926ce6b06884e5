// The manager actor: the root of the lease manager's actor tree. It keeps one
// runtime child (the cloud router "leases", the local runtime "local-lease"
// or the embedded runtime "embedded"), passes handler requests and
// interrupts to it, replaces it on each runtime switch, and stops the lease
// manager on a permanent failure.
//
//   auto kept = std::make_shared<ManagerActor::Kept>();
//   props = actor::Props::FromProducer([m, log, kept] { return std::make_unique<ManagerActor>(m, log, kept); });
//
// Its state is touched only inside Receive, one message at a time. A
// restart (a failure in its turn) keeps the chosen runtime and the calls it
// holds: the instance that goes leaves them in kept for the fresh one.

#pragma once

#include <functional>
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
  struct Switch {
    std::string type, name, host;
  };
  // What an instance that a restart replaces leaves to the next one (the
  // producer's, shared by its instances; touched in their turns only).
  struct Kept {
    bool set = false;
    Switch current;  // the runtime chosen last, a switch still waiting among them
    std::vector<actor::Envelope> held;
    uint64_t switches = 0;
  };

  // manager outlives the actor (it owns the actor system); kept may be null.
  ManagerActor(Manager* manager, logs::Slog logger, std::shared_ptr<Kept> kept = nullptr);

  void Receive(actor::Context& ctx) override;
  // On a restart, leaves the chosen runtime and the held calls in kept; at
  // the stop, tells the manager that its root actor has ended.
  void Ending(actor::Context& ctx, bool restart) override;

  // The cloud router's props and the prefix "leases".
  RuntimeChild newQXCRouter();

  // The props of a child with the logging middleware on logger.
  actor::Props logged(actor::Props props) const;

  Manager& manager;
  actor::Ref router;  // the current runtime child; empty until the start and once it has ended
  logs::Slog logger;  // component "lease-manager-behavior"

 private:
  void switchTo(actor::Context& ctx, const Switch& to);
  void spawn(actor::Context& ctx, const Switch& to);
  // Passes the requests held during a wait to the new child.
  void replay(actor::Context& ctx);
  void failed(const base::Error& cause, std::string_view text);

  std::shared_ptr<Kept> kept_;
  // The runtime chosen last: the child's when there is one, else the next.
  Switch current_{broker::kRuntimeQXC, broker::kRuntimeQXC, ""};
  std::string routerType_;
  std::function<void()> leaving_;  // the current child's RuntimeChild::leaving
  // The runtime child that ended on its own while current (router is then
  // empty), until a switch spawns the next one.
  actor::Ref ended_;
  bool stopping_ = false;  // the tree is being stopped or restarted: children end as told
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
