// The embedded runtime actor: serves every engine call of the agent from the
// embedded Linux VM, which it owns for as long as it lives. The VM is booted
// by the first call that is not the agent's own; that call and every call
// during the boot are held and replayed once the guest's engine answers.
// Calls then go through published-port forwarding, the file-system block
// and the engine reverse proxy over the VM's SSH connection. A VM that stops
// by itself brings the actor back to idle; the actor's stop stops the VM.
// Each change is reported to the engine-state keeper.
//
//   auto props = manage::NewEmbeddedActor(iid, client, keeper, vmConfig, log);
//
// Its state is touched only inside Receive; the tasks it starts (the VM
// start, the VM watcher, the VM stop) talk to it by messages only. The
// handler chain it hands out serves any number of requests at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "actor/actor.h"
#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/manage/logged.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/ports.h"
#include "agent/pkg/vm/vm.h"
#include "base/context.h"
#include "base/http/handler.h"

namespace agent::lease::manage {

// "l-embedded-<installation id>".
std::string EmbeddedLeaseID(const std::string& installation_id);

// How long the actor's stop allows the VM to stop: the guest's own power-off first.
inline constexpr base::Duration kEmbeddedStopTimeout = vm::kStopBudget;

// From the start task to the actor: the VM did not start.
struct embeddedRuntimeStartFailed {
  static constexpr std::string_view kMessageName = "manage::embeddedRuntimeStartFailed";
  base::Error err;
  uint64_t attempt = 0;  // the boot's, as on the ready message
  std::string String() const { return err.Message(); }
};

// From the idle actor to itself: the boot begins on the next turn, so a
// stop (a switch away) that came meanwhile begins none.
struct embeddedBeginBoot {
  static constexpr std::string_view kMessageName = "manage::embeddedBeginBoot";
};

// Boots the VM (vm::Start; tests may give another).
using VMStarter = std::function<base::Result<vm::VMPtr>(const base::Context&, const vm::VMConfig&)>;

// The one VM of this process (one disk): held from the start of a boot
// until that VM has stopped, so a new actor's boot waits for the previous
// actor's VM. Released once, by whoever ends the VM; also on destruction.
class vmSlot {
 public:
  ~vmSlot() { release(); }
  void release();
  // Waits for the slot; null when ctx ends first.
  static std::shared_ptr<vmSlot> acquire(const base::Context& ctx);

 private:
  std::once_flag once_;
};

// Waits until no embedded VM of this process runs: a boot under way and a
// stop under way (the actor's stop leaves it to a task) end first. False
// when ctx ends before. The agent's end waits here, so the guest powers
// off before the process, whose end kills the VM, exits.
bool WaitForEmbeddedVMDown(const base::Context& ctx);

class EmbeddedLeaseActor : public actor::Actor, public canStash {
 public:
  EmbeddedLeaseActor(std::string id, std::shared_ptr<lease::Client> client,
                     std::shared_ptr<broker::EngineKeeper> keeper, vm::VMConfig vmConfig, logs::Slog logger,
                     VMStarter starter = {}, base::Chan<base::Unit> managerStopping = {},
                     base::Context runtime = base::Background());
  void Receive(actor::Context& ctx) override;
  // Lets go of the boot, the VM (its stop keeps the VM slot until it is
  // down), the started state and the held calls, at a stop as before a
  // restart: on a restart the fresh instance takes the held calls; at a
  // switch away they end as calls the actor never read, so the manager
  // asks them of the new runtime; at the manager's stop they are told the
  // worker is stopping.
  void Ending(actor::Context& ctx, bool restart) override;

  void idleBehavior(actor::Context& ctx);
  void startingBehavior(actor::Context& ctx);
  void startedBehavior(actor::Context& ctx);

  base::Context ctx;
  base::CancelFunc cancel;
  std::string id;
  std::shared_ptr<lease::Client> client;  // held; the embedded runtime makes no lease calls
  std::shared_ptr<broker::EngineKeeper> keeper;
  vm::VMConfig vmConfig;
  logs::Slog logger;  // component "embedded-runtime"

 private:
  // One boot: what the start task hands over, guarded against a stop of
  // the actor that races with the end of the boot.
  struct attempt {
    uint64_t id = 0;  // tags what the boot's task sends
    std::mutex mu;    // guards stopped, vm, slot
    bool stopped = false;
    vm::VMPtr vm;
    std::shared_ptr<vmSlot> slot;
  };
  // Valid in the started behaviour only (and while it is built).
  struct startedState {
    uint64_t attempt = 0;  // of the boot that made vm
    vm::VMPtr vm;
    std::shared_ptr<vmSlot> slot;
    base::Context ctx;
    base::CancelFunc cancel;
    base::http::HandlerPtr chain;
    std::shared_ptr<velkor::PortsManager> ports;
    std::function<void()> stop;
    // Ends the engine proxy's connections: once the VM is down, so that a
    // stream under way (a log followed) ends as the guest's power-off
    // ends it, with its container's last line.
    base::CancelFunc endProxy;
  };

  void become(void (EmbeddedLeaseActor::*behavior)(actor::Context&));
  void enterStarting(actor::Context& ctx);
  // Fills started_ in place, so that a failure half way leaves there what
  // Ending lets go of.
  void buildStarted(actor::Context& ctx, vm::VMPtr vm, std::shared_ptr<vmSlot> slot, uint64_t attempt);
  // Answers every held request with h, emptying the queue.
  void answerHeld(actor::Context& ctx, const base::http::HandlerPtr& h);
  // Stops vm on a task of its own within kEmbeddedStopTimeout, then runs
  // down (if any) and frees slot.
  void stopVM(vm::VMPtr vm, std::shared_ptr<vmSlot> slot, base::CancelFunc down = {}) const;

  VMStarter starter_;
  base::Chan<base::Unit> managerStopping_;  // closed once the manager stops; none: every stop is the manager's
  // Ends as the manager switches away from this runtime, ahead of the stop
  // it sends: the parent of ctx, so a boot that has not begun begins none.
  base::Context runtime_;
  actor::Behavior behavior_;
  std::shared_ptr<attempt> attempt_;
  std::optional<startedState> started_;
};

// The producer of the embedded runtime actor (its props, without
// middleware).
actor::Props NewEmbeddedActor(const std::string& installation_id, std::shared_ptr<lease::Client> client,
                              std::shared_ptr<broker::EngineKeeper> keeper, vm::VMConfig vmConfig,
                              logs::Slog logger, VMStarter starter = {},
                              base::Chan<base::Unit> managerStopping = {},
                              base::Context runtime = base::Background());

// The manager's child for the embedded runtime: the VM settings from the
// agent options (the user-mode network when VPN support is on, the image
// URI) and the desktop log folder; a given config replaces them. The
// child's runtime context ends when the manager leaves it.
RuntimeFactory EmbeddedRuntime(std::optional<vm::VMConfig> fixed = std::nullopt, VMStarter starter = {});

}  // namespace agent::lease::manage
