#include "agent/pkg/lease/manage/embedded.h"

#include <fmt/format.h>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/conservation.h"
#include "agent/pkg/velkor/events/records.h"
#include "agent/pkg/velkor/fsblock.h"
#include "base/task.h"
#include "engine/client/client.h"

namespace agent::lease::manage {
namespace {

// One token: whoever holds it may have a VM.
const base::Chan<base::Unit>& slotToken() {
  static const base::Chan<base::Unit>& c = *[] {
    auto* ch = new base::Chan<base::Unit>(base::MakeChan<base::Unit>(1));
    ch->TrySend(base::Unit{});
    return ch;
  }();
  return c;
}

// Numbers the boots of all embedded actors.
std::atomic<uint64_t> boots{0};

// A boot that ran out of its bound is the service being unavailable for
// now (the next call boots again), not a fault of the call.
base::http::HandlerPtr startFailedHandler(const base::Error& err) {
  std::string message = "Failed to get a worker: " + err.Message();
  const int status = base::IsKind(err, vm::kBootTimedOut) ? 503 : 500;
  return base::http::MakeHandler(
      [message, status](base::http::ResponseWriter& w, base::http::Request&) { writePlainError(w, status, message); });
}

// A boot begins only in a runtime still in use: not once its actor has
// stopped or the manager has left it (actx ends), nor once the manager stops.
bool noBoot(const base::Context& actx, const base::Chan<base::Unit>& managerStopping) {
  return actx.Err() || (!managerStopping.is_nil() && managerStopping.Closed());
}

}  // namespace

std::string EmbeddedLeaseID(const std::string& installation_id) {
  return fmt::format("l-embedded-{}", installation_id);
}

void vmSlot::release() {
  std::call_once(once_, [] { slotToken().TrySend(base::Unit{}); });
}

bool WaitForEmbeddedVMDown(const base::Context& ctx) {
  auto slot = vmSlot::acquire(ctx);
  return slot != nullptr;  // given back at once
}

std::shared_ptr<vmSlot> vmSlot::acquire(const base::Context& ctx) {
  bool got = false;
  base::Select(base::OnRecv(slotToken(), [&](std::optional<base::Unit> v) { got = v.has_value(); }),
               base::OnDone(ctx));
  if (!got) return nullptr;
  return std::make_shared<vmSlot>();
}

EmbeddedLeaseActor::EmbeddedLeaseActor(std::string id, std::shared_ptr<lease::Client> client,
                                       std::shared_ptr<broker::EngineKeeper> keeper, vm::VMConfig vmConfig,
                                       logs::Slog logger, VMStarter starter,
                                       base::Chan<base::Unit> managerStopping, base::Context runtime)
    : id(std::move(id)),
      client(std::move(client)),
      keeper(std::move(keeper)),
      vmConfig(std::move(vmConfig)),
      logger(std::move(logger)),
      starter_(starter ? std::move(starter) : VMStarter(vm::Start)),
      managerStopping_(std::move(managerStopping)),
      runtime_(std::move(runtime)) {}

void EmbeddedLeaseActor::become(void (EmbeddedLeaseActor::*behavior)(actor::Context&)) {
  behavior_.Become([this, behavior](actor::Context& c) { (this->*behavior)(c); });
}

void EmbeddedLeaseActor::Receive(actor::Context& c) {
  const actor::Message& m = c.Message();
  if (m.Is<actor::Started>()) {
    // Its own context: the VM and its connections live as long as the actor.
    auto [actx, acancel] = base::WithCancel(runtime_);
    ctx = actx;
    cancel = acancel;
    if (keeper) keeper->Submit(broker::EmbeddedRuntimeStoppedAction{});
    become(&EmbeddedLeaseActor::idleBehavior);
  } else if (m.Is<actor::Stopping>()) {
    if (cancel) cancel();
  }
  behavior_.Receive(c);
}

void EmbeddedLeaseActor::answerHeld(actor::Context& c, const base::http::HandlerPtr& h) {
  std::deque<stashed> held;
  held.swap(queue);
  for (auto& s : held) c.Send(s.replyTo, HandlerReply{h});
}

void EmbeddedLeaseActor::stopVM(vm::VMPtr machine, std::shared_ptr<vmSlot> slot, base::CancelFunc down) const {
  base::Go([machine, slot, down, logger = logger] {
    auto [sctx, scancel] = base::WithTimeout(base::Background(), kEmbeddedStopTimeout);
    if (auto err = machine->Stop(sctx)) logger.Debug("VM stop ended with an error", "err", err);
    scancel();
    if (down) down();
    if (slot) slot->release();
  });
}

void EmbeddedLeaseActor::idleBehavior(actor::Context& c) {
  auto* r = c.Message().As<HandlerRequest>();
  if (!r) return;
  // A client's version call starts the VM: its answer is the engine's.
  if ((r->internalCall || lease::IsInternalCall(r->ctx)) && !velkor::IsVersionCall(r->ctx)) {
    c.Respond(HandlerReply{embeddedNotStartedHandler()});
    return;
  }
  HandlerRequest held = *r;
  held.internalCall = false;
  stash(c.Sender(), held);
  // A stop read before the next turn begins no boot; the runtime's context
  // tells one still on its way.
  c.Send(c.Self(), embeddedBeginBoot{});
  become(&EmbeddedLeaseActor::startingBehavior);
}

void EmbeddedLeaseActor::enterStarting(actor::Context& c) {
  if (keeper) keeper->Submit(broker::EmbeddedRuntimeStartingAction{});
  auto a = std::make_shared<attempt>();
  a->id = ++boots;
  attempt_ = a;
  base::Go([self = c.Self(), a, actx = ctx, stopping = managerStopping_, cfg = vmConfig, logger = logger,
            keeper = keeper, start = starter_] {
    logger.Trace("Starting embedded runtime");
    // The previous actor's VM may still be stopping: one VM on one disk.
    // An actor that has stopped, or been left, meanwhile begins no boot;
    // the slot may come at once with such an end.
    auto slot = noBoot(actx, stopping) ? nullptr : vmSlot::acquire(actx);
    if (slot && noBoot(actx, stopping)) slot.reset();
    base::Result<vm::VMPtr> machine =
        slot ? start(actx, cfg) : base::Result<vm::VMPtr>(actx.Err() ? actx.Err() : base::ErrCanceled());
    if (!machine) {
      if (slot) slot->release();
      if (!slot || actx.Err()) {
        // The actor stopped or is told to (a switch away, the agent's end): no failure to show.
        logger.Info("Embedded runtime start cancelled");
        return;
      }
      logger.Error("Failed to start embedded runtime", "err", machine.error());
      if (keeper) keeper->Submit(broker::EmbeddedRuntimeFailedAction{.Err = machine.error()});
      self.Send(embeddedRuntimeStartFailed{machine.error(), a->id});
      return;
    }
    {
      std::lock_guard lk(a->mu);
      if (!a->stopped) {
        a->vm = *machine;
        a->slot = slot;
        logger.Info("Embedded runtime started");
        self.Send(embeddedRuntimeReadyRequest{*machine, a->id});
        return;
      }
    }
    // The actor stopped while the guest booted: nobody will take this VM.
    auto [sctx, scancel] = base::WithTimeout(base::Background(), kEmbeddedStopTimeout);
    (*machine)->Stop(sctx).Ignore();
    scancel();
    slot->release();
  });
  become(&EmbeddedLeaseActor::startingBehavior);
}

void EmbeddedLeaseActor::startingBehavior(actor::Context& c) {
  const actor::Message& m = c.Message();
  if (m.Is<HandlerRequest>()) {
    stash(c.Sender(), m);
    return;
  }
  if (m.Is<embeddedBeginBoot>()) {
    // A runtime the manager has left waits for its stop, with the call.
    if (!attempt_ && !noBoot(ctx, managerStopping_)) enterStarting(c);
    return;
  }
  if (auto* ready = m.As<embeddedRuntimeReadyRequest>()) {
    // A boot of an instance that has gone: that instance stopped its VM.
    if (!attempt_ || ready->attempt != attempt_->id) return;
    vm::VMPtr machine;
    std::shared_ptr<vmSlot> slot;
    {
      std::lock_guard lk(attempt_->mu);
      machine = std::move(attempt_->vm);
      slot = std::move(attempt_->slot);
    }
    uint64_t id = attempt_->id;
    attempt_.reset();
    buildStarted(c, machine ? machine : ready->vm, std::move(slot), id);
    become(&EmbeddedLeaseActor::startedBehavior);
    unstash(c);
    return;
  }
  if (auto* failed = m.As<embeddedRuntimeStartFailed>()) {
    if (!attempt_ || failed->attempt != attempt_->id) return;
    attempt_.reset();
    answerHeld(c, startFailedHandler(failed->err));
    become(&EmbeddedLeaseActor::idleBehavior);
    return;
  }
  // The stop: Ending lets go of the boot and the held calls.
}

void EmbeddedLeaseActor::buildStarted(actor::Context& c, vm::VMPtr machine, std::shared_ptr<vmSlot> slot,
                                      uint64_t attempt) {
  started_.emplace();
  startedState& s = *started_;
  s.attempt = attempt;
  s.vm = machine;
  s.slot = std::move(slot);
  auto [sctx, scancel] = base::WithCancel(ctx);
  s.ctx = sctx;
  s.cancel = scancel;
  if (keeper) keeper->Submit(broker::EmbeddedRuntimeStartedAction{});

  base::Go([self = c.Self(), machine, sctx = sctx, attempt] {
    auto done = machine->WaitForState(sctx, {vm::State::Stopped, vm::State::Error});
    done.Recv();
    // Ended by the actor itself: it knows.
    if (!sctx.Err()) self.Send(embeddedRuntimeStoppedRequest{attempt});
  });

  auto t = std::make_shared<tunnel::sshTunnel>(machine->SSHClient());
  // Not the actor's context: the VM outlives the actor while it powers off.
  auto [plife, pend] = base::WithCancel(base::Background());
  s.endProxy = pend;
  auto proxy = velkor::NewAPIProxy(plife, t, id, logger);
  auto blocked = velkor::BlockFileSystemAccessMiddleware(logger, "the VM")(proxy);
  // The guest's own address through the user-mode network; any other
  // address (a port published on the guest's loopback) from inside the
  // guest, through the SSH connection.
  base::net::Dialer portDial = [t, guest = machine->ContextDialer().dial, ip = machine->IP()](
                                   const base::Context& dctx, const std::string& network,
                                   const std::string& address) -> base::Result<base::net::StreamPtr> {
    if (address.rfind(ip + ":", 0) == 0) return guest(dctx, network, address);
    return t->DialContext(dctx, "tcp", address);
  };
  s.ports = velkor::NewPortsManager(
      portDial, machine->IP(),
      [logger = logger](int port) -> std::function<void(base::Error)> {
        return [logger, port](base::Error err) {
          if (err) logger.Warn("Failed to forward port", "port", port, "err", err);
        };
      },
      velkor::PortsOptions{.logger = logger});
  auto engine = engine::client::NewClientWithOpts(
      {engine::client::WithAPIVersionNegotiation(),
       engine::client::WithDialContext(
           [t](const base::Context& dctx, const std::string&, const std::string&) { return t->DialVelkor(dctx); })});
  if (engine) {
    s.chain = velkor::PortForwardingMiddleware(sctx, *engine, s.ports)(blocked);
  } else {
    // Without a client no port can be followed; the engine is still served.
    logger.Error("Failed to create velkor client", "err", engine.error());
    s.chain = blocked;
  }
  if (keeper) keeper->Submit(EngineStartedAction{.LeaseID = id, .Dialer = t});
  s.stop = [keeper = keeper, id = id, ports = s.ports, scancel = scancel] {
    if (keeper) keeper->Submit(EngineStoppingAction{.LeaseID = id});
    ports->Stop();
    scancel();
  };
}

void EmbeddedLeaseActor::startedBehavior(actor::Context& c) {
  const actor::Message& m = c.Message();
  if (m.Is<HandlerRequest>()) {
    c.Respond(HandlerReply{started_->chain});
    return;
  }
  if (auto* down = m.As<embeddedRuntimeStoppedRequest>()) {
    if (down->attempt != started_->attempt) return;  // an earlier VM's
    started_->stop();
    // Already down: the stop only tidies up (its network) and frees the slot.
    stopVM(started_->vm, started_->slot, started_->endProxy);
    started_.reset();
    if (keeper) keeper->Submit(broker::EmbeddedRuntimeStoppedAction{});
    become(&EmbeddedLeaseActor::idleBehavior);
    return;
  }
  if (auto err = m.AsError(); err && dynamic_cast<const velkor::events::PermanentEventsError*>(err.node())) {
    c.Forward(c.Parent());
    c.Poison(c.Self());
  }
}

void EmbeddedLeaseActor::Ending(actor::Context& c, bool restart) {
  // Ends a boot under way, the VM watcher and the proxy's connections.
  if (cancel) cancel();
  if (attempt_) {
    vm::VMPtr machine;
    std::shared_ptr<vmSlot> slot;
    {
      std::lock_guard lk(attempt_->mu);
      attempt_->stopped = true;
      machine = std::move(attempt_->vm);
      slot = std::move(attempt_->slot);
    }
    // A VM the boot handed over before it learnt of the end.
    if (machine) stopVM(machine, slot);
    attempt_.reset();
  }
  if (started_) {
    // The VM's stop first: a keeper that has ended must not keep it running.
    if (started_->vm) stopVM(started_->vm, started_->slot, started_->endProxy);
    else if (started_->endProxy) started_->endProxy();
    if (started_->stop) {
      started_->stop();
    } else {
      // Built only in part: no engine was reported.
      if (started_->ports) started_->ports->Stop();
      if (started_->cancel) started_->cancel();
    }
    started_.reset();
  }
  std::deque<stashed> held;
  held.swap(queue);
  // Stopped while the manager goes on: a switch to another runtime.
  const bool switchedAway = !restart && !managerStopping_.is_nil() && !managerStopping_.Closed();
  for (auto& s : held) {
    if (switchedAway) {
      // Sent to this actor as it ends: each ends unread, with the stopped
      // error the manager answers by asking the runtime now current.
      c.RequestWithCustomSender(c.Self(), s.msg, s.replyTo);
    } else if (restart) {
      // They were waiting for a VM: the fresh instance boots one for them.
      actor::Message msg = s.msg;
      if (auto* r = s.msg.As<HandlerRequest>()) {
        HandlerRequest again = *r;
        again.internalCall = false;
        msg = again;
      }
      c.RequestWithCustomSender(c.Self(), std::move(msg), s.replyTo);
    } else {
      // As a stopping cloud slot answers the calls it holds.
      c.Send(s.replyTo, HandlerReply{workerStoppingHandler()});
    }
  }
}

actor::Props NewEmbeddedActor(const std::string& installation_id, std::shared_ptr<lease::Client> client,
                              std::shared_ptr<broker::EngineKeeper> keeper, vm::VMConfig vmConfig,
                              logs::Slog logger, VMStarter starter, base::Chan<base::Unit> managerStopping,
                              base::Context runtime) {
  std::string id = EmbeddedLeaseID(installation_id);
  return actor::Props::FromProducer([id, client, keeper, vmConfig, logger, starter, managerStopping, runtime] {
    return std::make_unique<EmbeddedLeaseActor>(id, client, keeper, vmConfig, logger, starter, managerStopping,
                                                runtime);
  });
}

RuntimeFactory EmbeddedRuntime(std::optional<vm::VMConfig> fixed, VMStarter starter) {
  return [fixed, starter](ManagerActor& parent, const std::string&, const std::string&) {
    Manager& m = parent.manager;
    vm::VMConfig cfg = fixed ? *fixed
                             : vm::VMConfig{.WithGVisorNetwork = m.conf.EmbeddedRuntime.VPNSupportEnabled,
                                            .LogsDir = defaults::LogDir(),
                                            .ImageURI = m.conf.EmbeddedRuntime.VMImageURI};
    auto [runtime, leave] = base::WithCancel(base::Background());
    return RuntimeChild{NewEmbeddedActor(m.store->InstallationID(), m.client, m.keeper, cfg,
                                         parent.logger.With("component", "embedded-runtime"), starter, m.Stopping(),
                                         runtime),
                        "embedded", leave};
  };
}

}  // namespace agent::lease::manage
