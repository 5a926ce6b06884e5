#include "agent/pkg/lease/manage/manager_actor.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/local_lease.h"
#include "agent/pkg/lease/manage/logged.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/velkor/events/records.h"

namespace agent::lease::manage {
namespace {

// The error of the given type when it is the message itself, not something
// wrapped deeper inside another failure.
template <typename T>
const T* TopAs(const base::Error& err) {
  return err ? dynamic_cast<const T*>(err.node()) : nullptr;
}

// To the manager actor itself: its current runtime child ended on its own
// (past its restart budget). Sent behind what the child told the manager
// before it ended, so that a permanent failure it passed up comes first.
struct runtimeEnded {
  static constexpr std::string_view kMessageName = "manage::runtimeEnded";
  actor::Ref who;
  base::Error cause;
  std::string String() const { return cause.Message(); }
};

}  // namespace

ManagerActor::ManagerActor(Manager* manager, logs::Slog logger, std::shared_ptr<Kept> kept)
    : manager(*manager), logger(std::move(logger)), kept_(std::move(kept)) {}

actor::Props ManagerActor::logged(actor::Props props) const { return props.WithReceiverMiddleware(Logged(logger)); }

RuntimeChild ManagerActor::newQXCRouter() {
  auto it = manager.runtimes.find(broker::kRuntimeQXC);
  return it->second(*this, broker::kRuntimeQXC, "");
}

void ManagerActor::failed(const base::Error& cause, std::string_view text) {
  logger.Error(text, "err", cause);
  manager.stop(cause);
}

void ManagerActor::spawn(actor::Context& ctx, const Switch& to) {
  auto it = manager.runtimes.find(to.type);
  if (it == manager.runtimes.end()) {
    logger.Error("Unknown runtime type", "runtime", to.type);
    return;
  }
  // Chosen before the factory runs: when it throws, the restart that
  // follows tries the same runtime again.
  current_ = to;
  RuntimeChild child = it->first == broker::kRuntimeQXC ? newQXCRouter() : it->second(*this, to.name, to.host);
  router = ctx.SpawnPrefix(logged(child.props), child.prefix);
  routerType_ = to.type;
  leaving_ = nullptr;
  if (child.leaving) {
    auto once = std::make_shared<std::once_flag>();
    leaving_ = [once, leave = std::move(child.leaving)] { std::call_once(*once, leave); };
  }
  manager.publishLeaving(leaving_);
  ended_ = actor::Ref();
}

void ManagerActor::switchTo(actor::Context& ctx, const Switch& to) {
  if (!manager.runtimes.count(to.type)) {
    // The current runtime keeps serving.
    logger.Error("Unknown runtime type", "runtime", to.type);
    return;
  }
  if (router) {
    // Stopped at once: calls still queued at it are dropped unread, and the
    // lease manager asks them again of the new one. An idle embedded
    // runtime would otherwise take such a call and boot a VM.
    if (routerType_ == broker::kRuntimeEmbedded) stoppingEmbedded_.push_back(router);
    // Told first: the child's tasks learn of the switch now, not once the
    // child's turn under way has ended and the stop is read.
    manager.takeLeaving();
    if (auto leaving = std::exchange(leaving_, nullptr)) leaving();
    ctx.Stop(router);
    router = actor::Ref();
  }
  if (to.type == broker::kRuntimeEmbedded && !stoppingEmbedded_.empty()) {
    // Two VMs on one disk otherwise: the new one starts once the old one
    // has stopped.
    current_ = to;
    pending_ = to;
    return;
  }
  pending_.reset();
  spawn(ctx, to);
  replay(ctx);
}

void ManagerActor::Ending(actor::Context& ctx, bool restart) {
  if (!restart) {
    manager.rootEnded.store(true, std::memory_order_release);
    return;
  }
  if (!kept_) return;
  // What the published tables hold belongs to children that have ended.
  manager.clearHandler();
  manager.clearRoutes();
  *kept_ = Kept{.set = true, .current = current_, .held = std::move(held_), .switches = switches_};
}

void ManagerActor::replay(actor::Context& ctx) {
  if (!router) return;
  for (auto& env : held_) ctx.RequestWithCustomSender(router, env.message, env.sender);
  held_.clear();
}

void ManagerActor::Receive(actor::Context& ctx) {
  const actor::Message& m = ctx.Message();
  if (m.Is<actor::Started>()) {
    if (kept_ && kept_->set) {
      // A restart: the runtime chosen before it, with the calls it held. Every
      // child ended before this instance was made, so a switch that waited
      // for an embedded runtime to end waits no more.
      Kept k = std::move(*kept_);
      *kept_ = Kept();
      switches_ = k.switches;
      held_ = std::move(k.held);
      spawn(ctx, k.current);
      replay(ctx);
      return;
    }
    spawn(ctx, current_);
    return;
  }
  if (m.Is<actor::Stopping>() || m.Is<actor::Restarting>()) {
    stopping_ = true;
    return;
  }
  if (auto* t = m.As<actor::Terminated>()) {
    base::Error failure;
    if (auto f = manager.childFailures.find(t->who.Id()); f != manager.childFailures.end()) {
      failure = f->second;
      manager.childFailures.erase(f);
    }
    if (t->who == router) {
      manager.clearHandler();
      manager.clearRoutes();
      // No call goes to the child that is gone, which would refuse it at
      // once: calls wait for the manager's end, or for a switch.
      router = actor::Ref();
      ended_ = t->who;
      if (!stopping_) {
        base::Error cause = failure ? base::Wrapf(failure, "the {} runtime stopped", routerType_)
                                    : base::Errorf("the {} runtime stopped", routerType_);
        ctx.Send(ctx.Self(), runtimeEnded{t->who, cause});
      }
    }
    // What only the requests of a runtime that has gone still held.
    manager.keep.sweep();
    manager.keptRoutes.sweep();
    auto it = std::find(stoppingEmbedded_.begin(), stoppingEmbedded_.end(), t->who);
    if (it != stoppingEmbedded_.end()) stoppingEmbedded_.erase(it);
    if (pending_ && stoppingEmbedded_.empty() && !stopping_) {
      Switch to = *pending_;
      pending_.reset();
      spawn(ctx, to);
      replay(ctx);
    }
    return;
  }
  if (auto* e = m.As<runtimeEnded>()) {
    // A switch since has replaced it: the runtime now current serves.
    if (router || e->who != ended_) return;
    // No call may wait for, or be asked again of, a child that is gone.
    failed(e->cause, "The current runtime stopped, stopping the manager");
    return;
  }
  if (auto* rc = m.As<RuntimeChanged>()) {
    ++switches_;
    manager.clearHandler();
    manager.clearRoutes();
    switchTo(ctx, Switch{rc->Type, rc->Name, rc->Host});
    return;
  }
  if (auto* p = m.As<PublishedHandler>()) {
    if (ctx.Sender() != router) return;
    // None: the runtime withdraws its handler (a restart of it).
    if (!p->handler) {
      manager.clearHandler();
      return;
    }
    manager.keep.withdraw(manager.fast.exchange(manager.keep.put(p->handler, switches_)));
    return;
  }
  if (auto* p = m.As<PublishedRoute>()) {
    if (ctx.Sender() != router || !p->route || p->slot < 0 || p->slot >= manager.capacity) return;
    manager.keptRoutes.withdraw(manager.slots[p->slot].exchange(manager.keptRoutes.put(p->route, switches_)));
    return;
  }
  if (m.Is<HandlerRequest>()) {
    if (!router) {
      // While a new embedded runtime waits for the old one's VM, or once
      // the current runtime has ended: the next runtime takes them, or the
      // manager's end answers them.
      if (pending_ || ended_) held_.push_back(ctx.CurrentEnvelope());
      return;
    }
    ctx.Forward(router);
    return;
  }
  if (m.Is<InterruptRequest>()) {
    if (router) ctx.Forward(router);
    return;
  }
  if (auto* d = m.As<DiscoveryFailed>()) {
    failed(d->err, "Permanent discovery error occurred, stopping the manager");
    return;
  }
  base::Error err = m.AsError();
  if (auto* e = TopAs<velkor::events::PermanentEventsError>(err)) {
    failed(e->Err, "Permanent velkor ingestion failure, stopping the manager");
    return;
  }
  if (auto* e = TopAs<lease::PermanentLeaseObtainError>(err)) {
    failed(e->Err, "Permanent obtain worker error occurred, stopping the manager");
    return;
  }
  // Anything else (a lease denial among them): the middleware's line only.
}

namespace {

// Stands in for the cloud router until its component provides one.
class pendingCloud : public actor::Actor {
 public:
  void Receive(actor::Context& ctx) override {
    auto* r = ctx.Message().As<HandlerRequest>();
    if (!r) return;
    if (lease::IsInternalCall(r->ctx) || r->internalCall) ctx.Respond(HandlerReply{idleHandler()});
    // Other calls wait for a worker, which this stand-in never has.
  }
};

class pendingEmbedded : public actor::Actor {
 public:
  void Receive(actor::Context& ctx) override {
    if (ctx.Message().Is<HandlerRequest>()) ctx.Respond(HandlerReply{embeddedNotStartedHandler()});
  }
};

}  // namespace

RuntimeFactory DefaultCloudRuntime() {
  return [](ManagerActor&, const std::string&, const std::string&) {
    return RuntimeChild{actor::Props::FromProducer([] { return std::make_unique<pendingCloud>(); }), "leases"};
  };
}

RuntimeFactory DefaultEmbeddedRuntime() {
  return [](ManagerActor&, const std::string&, const std::string&) {
    return RuntimeChild{actor::Props::FromProducer([] { return std::make_unique<pendingEmbedded>(); }), "embedded"};
  };
}

RuntimeFactory LocalRuntime() {
  return [](ManagerActor& parent, const std::string& name, const std::string& host) {
    Manager& m = parent.manager;
    return RuntimeChild{NewLocalLease(name, host, m.store->InstallationID(), m.keeper, m.client,
                                      parent.logger.With("component", "local-lease-state")),
                        "local-lease"};
  };
}

}  // namespace agent::lease::manage
