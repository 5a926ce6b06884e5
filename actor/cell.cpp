// The cell: one actor's mailbox and life cycle. A turn drains the mailbox on
// a pooled task, system messages first, then user messages in order; at
// most one turn runs per cell, so the actor sees one message at a time.
#include <algorithm>
#include <exception>
#include <thread>

#include "actor/internal.h"
#include "base/task.h"

namespace actor::detail {

namespace {

std::string FailureText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::atomic<LifetimeProbe*> probe{nullptr};
LifetimeProbe* Probe() { return probe.load(std::memory_order_acquire); }

}  // namespace

void SetLifetimeProbe(LifetimeProbe* p) { probe.store(p, std::memory_order_release); }

// Spare segments a cell keeps while it is busy (the messages of about one
// burst) and once it is idle.
constexpr size_t kBusySpare = 32;
constexpr size_t kIdleSpare = 1;

Cell::Cell(std::shared_ptr<SystemState> sys, std::string id, Props props, Ref parent)
    : Process(std::move(id)), sys_(std::move(sys)), props_(std::move(props)), parent_(std::move(parent)) {
  if (auto* p = Probe()) p->Made(this);
  const auto& mws = props_.middlewares();
  if (mws.empty()) return;
  ReceiverFunc chain = [this](Context& ctx, const Envelope& env) { ReceiveInner(ctx, env); };
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) chain = (*it)(std::move(chain));
  chain_ = std::move(chain);
}

Cell::~Cell() {
  if (auto* p = Probe()) p->Freed(this);
}

void Cell::ReceiveInner(Context& ctx, const Envelope& env) {
  // PoisonPill is the runtime's, so only the middlewares see it.
  ctx.set_envelope(&env);
  if (env.message.Is<PoisonPill>()) return;
  if (actor_) actor_->Receive(ctx);
}

void Cell::Drop(const Envelope& env) const {
  // A request's sender waits for an answer that can no longer come.
  if (auto* slot = dynamic_cast<ReplySlot*>(env.sender.process().get())) slot->Complete(ErrStopped());
  if (!sys_->settings.log) return;
  sys_->Log(LogLevel::kTrace, "Message dropped: actor stopped",
            {{"actor", id()}, {"type", std::string(env.message.Name())}});
}

namespace {
// The system whose turn runs on this thread, if any: ~System called from a
// turn must not wait for that turn.
thread_local const SystemState* turn_system = nullptr;
}  // namespace

bool CurrentTurnIsOf(const SystemState* sys) { return turn_system == sys; }

bool Cell::ClaimTurn() {
  if (scheduled_) return false;
  if (!sys_->BeginTurn()) return false;
  scheduled_ = true;
  turn_hold_ = shared_from_this();
  if (auto* p = Probe()) p->TurnClaimed(this);
  return true;
}

std::shared_ptr<Cell> Cell::Unclaim() {
  scheduled_ = false;
  if (auto* p = Probe()) p->TurnEnded(this);
  return std::move(turn_hold_);
}

void Cell::EndTurn(std::shared_ptr<Cell> hold) {
  turn_system = nullptr;
  // The hold keeps sys_ alive through the count: ~System may return at once.
  sys_->EndTurn();
}

void Cell::DeliverUser(Envelope&& env) {
  bool dead = false;
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A closed system runs no more turns: as good as ended.
    dead = dead_ || sys_->closed.load();
    if (!dead) {
      user_.Push(std::move(env), spare_);
      start = ClaimTurn();
    }
  }
  if (start) Schedule();
  else if (dead) Drop(env);
}

void Cell::DeliverSystem(SystemMessage m) {
  bool dead = false;
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dead = dead_ || sys_->closed.load();
    if (!dead) {
      system_.push_back(std::move(m));
      system_pending_.store(true, std::memory_order_relaxed);
      start = ClaimTurn();
    }
  }
  if (start) {
    Schedule();
  } else if (dead && m.kind == SystemMessage::kWatch && m.who) {
    // Nothing left to watch: the watcher learns at once.
    m.who.process()->DeliverSystem(
        SystemMessage{.kind = SystemMessage::kTerminated, .who = self(), .why = TerminatedReason::kNotFound});
  }
}

void Cell::Schedule() {
  // Only after ClaimTurn: turn_hold_ keeps the cell alive until the turn
  // ends, so the task's function is one pointer and needs no allocation.
  base::Go([this] { Run(); }, "actor");
}

std::optional<SystemMessage> Cell::TakeSystem() {
  std::lock_guard<std::mutex> lk(mu_);
  if (system_.empty()) return std::nullopt;
  std::optional<SystemMessage> m(std::move(system_.front()));
  system_.pop_front();
  system_pending_.store(!system_.empty(), std::memory_order_relaxed);
  return m;
}

void Cell::GiveBackSpent() {
  SegmentPool excess;  // freed once the lock is let go
  std::lock_guard<std::mutex> lk(mu_);
  spent_.Trim(0, &spare_);
  spare_.Trim(kBusySpare, &excess);
}

void Cell::Run() {
  if (auto* p = Probe()) p->TurnBegan(this);
  turn_system = sys_.get();
  const int limit = std::max(1, sys_->settings.throughput);
  for (int handled = 0;; ++handled) {
    if (sys_->closed.load(std::memory_order_relaxed)) {
      // The system is closing: the rest stays queued, for ~System to drop.
      std::shared_ptr<Cell> hold;
      {
        std::lock_guard<std::mutex> lk(mu_);
        hold = Unclaim();
      }
      EndTurn(std::move(hold));
      return;
    }
    if (handled >= limit) {
      // Lets other tasks have the processor. Handing the turn to a new task
      // instead would wake another thread and leave the mailbox unserved
      // until it runs, while senders go on filling it.
      handled = 0;
      std::this_thread::yield();
    }
    // A system message seen late here is found under the lock below.
    if (system_pending_.load(std::memory_order_relaxed)) {
      if (auto sm = TakeSystem()) {
        HandleSystem(*sm);
        continue;
      }
    }
    if (!suspended_) {
      // Taken out of the batch: handling it may end the actor, which drops
      // the rest.
      Envelope env;
      if (batch_.Take(&env, spent_)) {
        // An emptied batch gives its segments back at the lock just ahead.
        if (spent_.count() > 0 && !batch_.empty()) GiveBackSpent();
        HandleUser(env);
        continue;
      }
    }
    std::shared_ptr<Cell> hold;  // let go after the lock, maybe the last reference
    {
      SegmentPool excess;  // freed once the lock is let go
      std::lock_guard<std::mutex> lk(mu_);
      spent_.Trim(0, &spare_);
      if (!system_.empty()) continue;
      if (suspended_ || user_.empty()) {
        // Idle, or waiting for the supervisor: the next delivery starts a
        // turn. Nothing of the cell is touched after this but sys_.
        hold = Unclaim();
        spare_.Trim(kIdleSpare, &excess);
      } else {
        batch_.TakeAll(user_);  // everything queued, in one go
        spare_.Trim(kBusySpare, &excess);
      }
    }
    if (hold) {
      EndTurn(std::move(hold));
      return;
    }
  }
}

void Cell::HandleSystem(SystemMessage& m) {
  switch (m.kind) {
    case SystemMessage::kStart:
      if (state_ != State::kAlive || actor_) return;
      if (!Produce()) return;
      InvokeLifeCycle(Started{});
      return;
    case SystemMessage::kStop:
      BeginStop();
      return;
    case SystemMessage::kRestart:
      BeginRestart();
      return;
    case SystemMessage::kResume:
      if (state_ != State::kAlive) return;
      if (!actor_) {
        // The producer failed: there is nothing to resume, and a mailbox
        // served by no instance would swallow every message. Stopped, the
        // actor's requests end with ErrStopped.
        sys_->Log(LogLevel::kWarn, "Actor has no instance to resume, stopping", {{"actor", id()}});
        BeginStop();
        return;
      }
      suspended_ = false;
      return;
    case SystemMessage::kFailure:
      Supervise(m.who, m.reason);
      return;
    case SystemMessage::kTerminated: {
      auto it = std::find(children_.begin(), children_.end(), m.who);
      bool child = it != children_.end();
      if (child) children_.erase(it);
      InvokeLifeCycle(Terminated{.who = m.who, .why = m.why});
      if (child && children_.empty() && (state_ == State::kStopping || state_ == State::kRestarting)) {
        ChildrenGone();
      }
      return;
    }
    case SystemMessage::kWatch:
      if (m.who && std::find(watchers_.begin(), watchers_.end(), m.who) == watchers_.end()) {
        watchers_.push_back(m.who);
      }
      return;
    case SystemMessage::kUnwatch: {
      auto it = std::find(watchers_.begin(), watchers_.end(), m.who);
      if (it != watchers_.end()) watchers_.erase(it);
      return;
    }
    case SystemMessage::kContinuation: {
      if (state_ != State::kAlive || !actor_ || m.incarnation != incarnation_) return;
      if (m.cancelled && m.cancelled->load()) return;
      Envelope env;
      Context ctx(this, &env);
      try {
        m.fn(ctx);
      } catch (...) {
        MarkFailed(base::New(FailureText(std::current_exception())));
      }
      AfterInvoke();
      return;
    }
  }
}

void Cell::HandleUser(Envelope& env) {
  if (state_ != State::kAlive) return;
  Invoke(env);
  if (env.message.Is<PoisonPill>()) BeginStop();
}

void Cell::Invoke(const Envelope& env) {
  Context ctx(this, &env);
  try {
    if (chain_) chain_(ctx, env);
    else ReceiveInner(ctx, env);
  } catch (...) {
    MarkFailed(base::New(FailureText(std::current_exception())));
  }
  AfterInvoke();
}

void Cell::InvokeLifeCycle(actor::Message m) {
  if (!actor_) return;
  Envelope env{.message = std::move(m)};
  Invoke(env);
}

void Cell::ReleaseInstance(bool restart) {
  if (!actor_) return;
  Envelope env;
  Context ctx(this, &env);
  try {
    actor_->Ending(ctx, restart);
  } catch (...) {
    MarkFailed(base::New(FailureText(std::current_exception())));
  }
  AfterInvoke();  // not alive any more: only logged
}

void Cell::MarkFailed(base::Error reason) {
  if (failed_) return;  // the first reason counts
  failed_ = true;
  failure_ = std::move(reason);
}

void Cell::AfterInvoke() {
  if (!failed_) return;
  failed_ = false;
  base::Error reason = std::move(failure_);
  failure_ = base::Error();
  if (state_ != State::kAlive) {
    sys_->Log(LogLevel::kDebug, "Actor failed while ending",
              {{"actor", id()}, {"reason", reason.Message()}});
    return;
  }
  Escalate(reason);
}

void Cell::Escalate(const base::Error& reason) {
  suspended_ = true;  // user messages wait for the supervisor's decision
  sys_->Log(LogLevel::kWarn, "Actor failed", {{"actor", id()}, {"reason", reason.Message()}});
  if (parent_) {
    parent_.process()->DeliverSystem(
        SystemMessage{.kind = SystemMessage::kFailure, .who = self(), .reason = reason});
  } else {
    // A top-level actor's supervisor is the system: it restarts.
    DeliverSystem(SystemMessage{.kind = SystemMessage::kRestart});
  }
}

void Cell::Supervise(const Ref& child, const base::Error& reason) {
  if (state_ != State::kAlive) return;  // the child is being stopped anyway
  if (std::find(children_.begin(), children_.end(), child) == children_.end()) return;
  Directive d = props_.decider() ? props_.decider()(child, reason) : Directive::kRestart;
  SystemMessage::Kind k = d == Directive::kRestart ? SystemMessage::kRestart
                          : d == Directive::kStop  ? SystemMessage::kStop
                                                   : SystemMessage::kResume;
  child.process()->DeliverSystem(SystemMessage{.kind = k});
}

Ref Cell::SpawnChild(const Props& props, std::string_view prefix) {
  auto child = std::make_shared<Cell>(sys_, sys_->NextId(id(), prefix), props, self());
  Ref ref(child);
  children_.push_back(ref);
  child->DeliverSystem(SystemMessage{.kind = SystemMessage::kStart});
  if (state_ == State::kStopping || state_ == State::kRestarting) {
    // Spawned while ending: it ends with the others.
    child->DeliverSystem(SystemMessage{.kind = SystemMessage::kStop});
  }
  return ref;
}

void Cell::BeginStop() {
  if (state_ == State::kStopping || state_ == State::kStopped) return;
  bool restarting = state_ == State::kRestarting;
  state_ = State::kStopping;
  suspended_ = true;
  InvokeLifeCycle(Stopping{});
  if (!restarting) {
    for (const Ref& c : children_) c.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kStop});
  }
  if (children_.empty()) Finalize();
}

void Cell::BeginRestart() {
  if (state_ != State::kAlive) return;
  auto now = std::chrono::steady_clock::now();
  while (!restarts_.empty() && now - restarts_.front() > sys_->settings.restart_window) restarts_.pop_front();
  if (static_cast<int>(restarts_.size()) >= sys_->settings.max_restarts) {
    sys_->Log(LogLevel::kError, "Actor failed too often, stopping", {{"actor", id()}});
    BeginStop();
    return;
  }
  restarts_.push_back(now);
  state_ = State::kRestarting;
  suspended_ = true;
  sys_->Log(LogLevel::kDebug, "Restarting actor", {{"actor", id()}});
  InvokeLifeCycle(Restarting{});
  for (const Ref& c : children_) c.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kStop});
  if (children_.empty()) ChildrenGone();
}

void Cell::ChildrenGone() {
  if (state_ == State::kStopping) {
    Finalize();
    return;
  }
  if (state_ != State::kRestarting) return;
  // Same cell, id and mailbox; a new instance from the producer.
  ReleaseInstance(true);
  actor_.reset();
  ++incarnation_;
  state_ = State::kAlive;
  if (!Produce()) return;
  suspended_ = false;
  InvokeLifeCycle(Started{});
}

bool Cell::Produce() {
  try {
    actor_ = props_.producer() ? props_.producer()() : nullptr;
    if (!actor_) MarkFailed(base::New("actor: the producer made no actor"));
  } catch (...) {
    actor_.reset();
    MarkFailed(base::New(FailureText(std::current_exception())));
  }
  if (actor_) return true;
  AfterInvoke();  // the supervisor decides, as for any failure
  return false;
}

void Cell::Abandon() {
  if (state_ == State::kStopped) return;
  for (const Ref& c : children_) std::static_pointer_cast<Cell>(c.process())->Abandon();
  children_.clear();
  actor_.reset();  // no Ending: that could wait as the turns did
  state_ = State::kStopped;
  EnvelopeQueue dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dead_ = true;
    if (auto* p = Probe()) p->Ended(this);
    dropped.TakeAll(user_);
    system_.clear();
    system_pending_.store(false, std::memory_order_relaxed);
    spare_.Trim(0, nullptr);
  }
  DropLeft(dropped);
  watchers_.clear();
  parent_ = Ref();
  ended_.Close().Ignore();
}

void Cell::DropLeft(EnvelopeQueue& queued) {
  // What was left of the batch came before what was still queued.
  auto drop = [this](const Envelope& env) {
    if (!env.message.Is<PoisonPill>()) Drop(env);
  };
  batch_.ForEach(drop);
  queued.ForEach(drop);
  batch_.Clear();
  spent_.Trim(0, nullptr);
}

void Cell::Finalize() {
  InvokeLifeCycle(Stopped{});
  ReleaseInstance(false);
  actor_.reset();
  state_ = State::kStopped;
  EnvelopeQueue dropped;
  std::deque<SystemMessage> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dead_ = true;
    if (auto* p = Probe()) p->Ended(this);
    dropped.TakeAll(user_);
    pending.swap(system_);
    system_pending_.store(false, std::memory_order_relaxed);
    spare_.Trim(0, nullptr);
  }
  Ref me = self();
  DropLeft(dropped);
  for (const SystemMessage& m : pending) {
    if (m.kind == SystemMessage::kWatch && m.who) {
      m.who.process()->DeliverSystem(
          SystemMessage{.kind = SystemMessage::kTerminated, .who = me, .why = TerminatedReason::kNotFound});
    }
  }
  for (const Ref& w : watchers_) {
    if (w == parent_) continue;
    w.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kTerminated, .who = me});
  }
  if (parent_) {
    parent_.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kTerminated, .who = me});
  } else {
    std::lock_guard<std::mutex> lk(sys_->mu);
    auto& top = sys_->top;
    top.erase(std::remove(top.begin(), top.end(), me), top.end());
  }
  watchers_.clear();
  children_.clear();
  parent_ = Ref();
  ended_.Close().Ignore();
}

}  // namespace actor::detail
