// The system, the context's operations, props, behaviours and reply slots.
#include <algorithm>

#include "actor/internal.h"
#include "base/duration.h"

namespace actor {

using detail::Cell;
using detail::ReplySlot;
using detail::SystemMessage;

// Turns the calls on refs, contexts and the system into envelopes or system messages and hands
// them to the target's process. A reply slot is itself a process, so an answer to a request
// arrives by the same DeliverUser as any other message. The first of reply, timeout or ended
// context settles the slot under its mutex, and closing its done channel then wakes the waiters.
// Shutdown goes in stages: stop the top actors, wait for them, close the system, wait for running
// turns, then abandon what is left.
const base::Kind kTimeout{"actor timeout"};

const base::Error& ErrTimeout() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const base::Error& e = *new base::Error(base::New(kTimeout, "timed out"));
  return e;
}

const base::Error& ErrStopped() {
  static const base::Error& e = *new base::Error(base::New("actor stopped before it took the request"));
  return e;
}

std::string_view ReasonName(TerminatedReason why) {
  switch (why) {
    case TerminatedReason::kStopped:
      return "Stopped";
    case TerminatedReason::kNotFound:
      return "NotFound";
  }
  // Reached only by a value outside the two cases above.
  return "Stopped";
}

std::string Terminated::Fields() const {
  return "{who:" + who.Id() + " why:" + std::string(ReasonName(why)) + "}";
}

// ---- Ref

void Ref::Send(actor::Message m, const Ref& sender) const {
  if (p_) p_->DeliverUser(Envelope{.message = std::move(m), .sender = sender});
}

void Ref::Stop() const {
  if (p_) p_->DeliverSystem(SystemMessage{.kind = SystemMessage::kStop});
}

// Takes the user path, where Stop takes the system path. No sender is set here, while
// Context::Poison names the calling actor.
void Ref::Poison() const {
  if (p_) p_->DeliverUser(Envelope{.message = PoisonPill{}});
}

// ---- Message

namespace {
struct HeldError {
  base::Error err;
  std::string log_name;
};
// p points at a message's buffer, which holds a shared pointer to a HeldError; the two casts undo
// those two layers. Valid only for messages that use kErrorOps.
const HeldError& Held(const void* p) {
  return *static_cast<const HeldError*>(static_cast<const std::shared_ptr<const void>*>(p)->get());
}
}  // namespace

// Starts from the operations for a message held through a Shared and replaces those that would
// read it as a Started. Being constinit, the table is ready before any dynamic initializer runs.
constinit const Message::Ops Message::kErrorOps = []() constexpr {
  Ops ops = MakeOps<Started, Shared>();  // copies, moves and ends the Shared
  ops.system = false;
  ops.name = [](const void* p) { return std::string_view(Held(p).log_name); };
  ops.text = [](const void*) -> std::optional<std::string> { return std::nullopt; };
  ops.fields = [](const void*) -> std::optional<std::string> { return std::nullopt; };
  ops.error = [](const void* p) { return Held(p).err; };
  // The pointer leads into the shared HeldError, so it is good only while some copy of the message
  // lives.
  ops.get_error = [](const void* p) { return &Held(p).err; };
  return ops;
}();

// ops_ is switched only once the buffer holds a live Shared, because those operations copy and
// destroy whatever is there.
Message Message::FromError(base::Error err, std::string name) {
  Message m;
  ::new (static_cast<void*>(m.buf_)) Shared(std::make_shared<const HeldError>(HeldError{std::move(err), std::move(name)}));
  m.ops_ = &kErrorOps;
  return m;
}

// ---- Props

Props Props::FromProducer(Producer producer) {
  Props p;
  p.producer_ = std::move(producer);
  return p;
}

namespace {
class FuncActor final : public Actor {
 public:
  explicit FuncActor(std::shared_ptr<const ReceiveFunc> f) : f_(std::move(f)) {}
  void Receive(Context& ctx) override { (*f_)(ctx); }

 private:
  std::shared_ptr<const ReceiveFunc> f_;
};
}  // namespace

// Each actor produced gets the same function object, so state captured in it is shared between all
// actors made from these props.
Props Props::FromFunc(ReceiveFunc receive) {
  auto f = std::make_shared<const ReceiveFunc>(std::move(receive));
  return FromProducer([f] { return std::make_unique<FuncActor>(f); });
}

// Works on a copy and leaves this Props as it was. The new middlewares go behind those already
// present, in the order given.
Props Props::WithReceiverMiddleware(std::vector<ReceiverMiddleware> middlewares) const {
  Props p = *this;
  for (auto& m : middlewares) p.middlewares_.push_back(std::move(m));
  return p;
}

Props Props::WithReceiverMiddleware(ReceiverMiddleware middleware) const {
  Props p = *this;
  p.middlewares_.push_back(std::move(middleware));
  return p;
}

// Replaces an earlier decider in the copy; deciders do not add up as middlewares do.
Props Props::WithSupervisor(Decider decider) const {
  Props p = *this;
  p.decider_ = std::move(decider);
  return p;
}

// ---- Context

const actor::Message& Context::Message() const { return env_->message; }
// A reference into the envelope in hand; copy the Ref to keep it longer.
const Ref& Context::Sender() const { return env_->sender; }
Ref Context::Self() const { return cell_->self(); }
const Ref& Context::Parent() const { return cell_->parent(); }
const std::vector<Ref>& Context::Children() const { return cell_->children(); }
Actor* Context::Instance() const { return cell_->instance(); }
const base::Context& Context::SystemContext() const { return cell_->sys()->ctx; }

// Carries no sender, so a receiver that calls Respond only logs a dropped response. Request is the
// variant that can be answered.
void Context::Send(const Ref& to, actor::Message m) const {
  if (to) to.process()->DeliverUser(Envelope{.message = std::move(m)});
}

void Context::Request(const Ref& to, actor::Message m) const {
  if (to) to.process()->DeliverUser(Envelope{.message = std::move(m), .sender = Self()});
}

void Context::RequestWithCustomSender(const Ref& to, actor::Message m, const Ref& replyTo) const {
  if (to) to.process()->DeliverUser(Envelope{.message = std::move(m), .sender = replyTo});
}

// Copies the whole envelope with its sender, so the receiver's Respond goes to the original
// requester and not to this actor.
void Context::Forward(const Ref& to) const {
  if (to) to.process()->DeliverUser(Envelope(*env_));
}

void Context::Respond(actor::Message m) const {
  if (!Sender()) {
    cell_->sys()->Log(LogLevel::kDebug, "Response dropped: no sender",
                      {{"actor", cell_->id()}, {"type", std::string(m.Name())}});
    return;
  }
  // The reply names this actor as sender, so the other side can respond in turn.
  Sender().process()->DeliverUser(Envelope{.message = std::move(m), .sender = Self()});
}

Ref Context::SpawnPrefix(const Props& props, std::string_view prefix) const {
  return cell_->SpawnChild(props, prefix);
}

void Context::Stop(const Ref& who) const {
  if (who) who.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kStop});
}

void Context::Poison(const Ref& who) const {
  if (who) who.process()->DeliverUser(Envelope{.message = PoisonPill{}, .sender = Self()});
}

// The target is told whom to notify through who, and the request goes to the target's process, not
// to this actor's own cell. An empty ref is ignored.
void Context::Watch(const Ref& who) const {
  if (who) who.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kWatch, .who = Self()});
}

void Context::Unwatch(const Ref& who) const {
  if (who) who.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kUnwatch, .who = Self()});
}

void Context::Fail(base::Error reason) const {
  // An empty error would carry no failure, so MarkFailed is given a general one instead.
  if (!reason) reason = base::New("actor failed");
  cell_->MarkFailed(std::move(reason));
}

// The timer does not run fn itself: it posts a continuation to the cell, so fn is left to the
// actor's own message handling. The incarnation is read now, at the call, so the cell can tell
// which instance asked. The cell is held weakly, so a pending timer does not keep it alive.
CancelFunc Context::ReenterAfter(base::Duration d, std::function<void(Context&)> fn) const {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Cell> weak = std::static_pointer_cast<Cell>(cell_->shared_from_this());
  uint64_t incarnation = cell_->incarnation();
  auto f = std::make_shared<std::function<void(Context&)>>(std::move(fn));
  // A negative delay counts as zero: -5 ms is due at once.
  uint64_t id = base::detail::ScheduleAt(
      std::chrono::steady_clock::now() + std::max(d, base::Duration(0)), [weak, f, cancelled, incarnation] {
        if (cancelled->load()) return;
        if (auto c = weak.lock()) {
          c->DeliverSystem(SystemMessage{.kind = SystemMessage::kContinuation,
                                         .fn = *f,
                                         .cancelled = cancelled,
                                         .incarnation = incarnation});
        }
      });
  return [cancelled, id] {
    // The flag is set first, for a callback that cancelling the timer can no longer stop. It also
    // travels in the continuation, so a cancel is still visible after the message has been posted.
    cancelled->store(true);
    base::detail::CancelScheduled(id);
  };
}

// ---- Behavior

void Behavior::Become(ReceiveFunc f) {
  // Drops the whole stack, not just its top: with A and B stacked, Become(C) leaves C alone, while
  // BecomeStacked(C) leaves A, B, C and a later UnbecomeStacked returns to B.
  stack_.clear();
  stack_.push_back(std::make_shared<const ReceiveFunc>(std::move(f)));
}

void Behavior::BecomeStacked(ReceiveFunc f) { stack_.push_back(std::make_shared<const ReceiveFunc>(std::move(f))); }

void Behavior::UnbecomeStacked() {
  // The last function can be popped too; Receive then ignores messages until a new one is set.
  if (!stack_.empty()) stack_.pop_back();
}

void Behavior::Receive(Context& ctx) const {
  if (stack_.empty()) return;
  // Held here: the function may replace itself on the stack while it runs.
  std::shared_ptr<const ReceiveFunc> top = stack_.back();
  (*top)(ctx);
}

// ---- Reply slots and futures

namespace detail {

// The timer callback holds the slot weakly, so a slot can go before its timeout; the timer then
// has no more use.
ReplySlot::~ReplySlot() {
  if (timer_) base::detail::CancelScheduled(timer_);
}

void ReplySlot::Arm(base::Duration timeout) {
  // With no time to wait the slot ends at once, and a reply that still comes is logged as late.
  if (timeout <= base::Duration(0)) {
    Complete(ErrTimeout());
    return;
  }
  std::weak_ptr<ReplySlot> weak = weak_from_this();
  uint64_t id = base::detail::ScheduleAt(std::chrono::steady_clock::now() + timeout, [weak] {
    if (auto s = weak.lock()) s->Complete(ErrTimeout());
  });
  std::lock_guard<std::mutex> lk(mu_);
  // The callback may have run before the id could be stored. Checking completed_ under mu_ keeps a
  // spent id out of timer_.
  if (completed_) {
    base::detail::CancelScheduled(id);
  } else {
    timer_ = id;
  }
}

void ReplySlot::DeliverUser(Envelope&& env) {
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (completed_) {
      // Too late: the request has already ended; nobody gets this reply.
      sys_->Log(LogLevel::kTrace, "Late reply dropped", {{"to", id()}, {"type", std::string(env.message.Name())}});
      return;
    }
    completed_ = true;
    reply_ = std::move(env.message);
    timer = timer_;
    // Cleared once taken, so the destructor does not cancel the same timer again.
    timer_ = 0;
  }
  if (timer) base::detail::CancelScheduled(timer);
  // Closed only after the reply is stored, so a woken waiter finds the outcome, and outside mu_,
  // which that waiter takes in Result.
  done_.Close().Ignore();
}

void ReplySlot::Complete(base::Error err) {
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The first outcome stands: a timeout that comes after a reply, or a second error, changes
    // nothing.
    if (completed_) return;
    completed_ = true;
    err_ = std::move(err);
    timer = timer_;
    timer_ = 0;
  }
  if (timer) base::detail::CancelScheduled(timer);
  done_.Close().Ignore();
}

base::Result<actor::Message> ReplySlot::Result() {
  std::lock_guard<std::mutex> lk(mu_);
  // Copied out, not moved, so waiting on the same future again gives the same reply.
  if (reply_) return reply_;
  return err_ ? err_ : base::New("no reply");
}

}  // namespace detail

base::Result<actor::Message> Future::Wait(const base::Context& ctx) const {
  auto slot = std::dynamic_pointer_cast<ReplySlot>(ref_.process());
  if (!slot) return base::New("actor: wait on an empty future");
  bool ended = false;
  base::Select(base::OnRecv(slot->done()), base::OnDone(ctx, [&] { ended = true; }));
  // An ended context ends the request itself, for all holders of the future, not just this wait.
  // If a reply got in first, Complete does nothing and Result returns that reply.
  if (ended) slot->Complete(ctx.Err());
  return slot->Result();
}

base::Chan<base::Unit> Future::Done() const {
  auto slot = std::dynamic_pointer_cast<ReplySlot>(ref_.process());
  if (slot) return slot->done();
  // An empty future gets a channel that is already closed, so a caller selecting on it does not
  // block forever.
  auto c = base::MakeChan<base::Unit>();
  c.Close().Ignore();
  return c;
}

// ---- System

System::System(Settings settings) : state_(std::make_shared<detail::SystemState>(std::move(settings))) {}

System::~System() {
  std::vector<Ref> top;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Copied so that mu is not held during the stops and waits below.
    top = state_->top;
  }
  for (const Ref& r : top) Stop(r);
  // One deadline for all actors together: with three actors and a limit of 10 s, this loop waits
  // at most about 10 s, not 30. Once it has passed, the loop ends without waiting for the rest.
  auto deadline = base::RealClock().After(state_->settings.poison_wait_limit);
  for (const Ref& r : top) {
    bool late = false;
    base::Select(base::OnRecv(Ended(r)), base::OnRecv(deadline, [&](std::optional<base::Time>) { late = true; }));
    if (late) {
      state_->Log(LogLevel::kWarn, "Actors still running at shutdown", {{"actor", r.Id()}});
      break;
    }
  }
  // Whatever the actors use may go once this returns: no turn may run then.
  // Closed, the system starts none, the running ones end after the message
  // in hand, and what they wait for ends with the system's context.
  state_->closed.store(true);
  state_->cancel_ctx();
  const bool inTurn = detail::CurrentTurnIsOf(state_.get());
  // A turn cannot wait for its own end. If it is the only one running, turns is 1 and own is 1, so
  // the loop below is skipped.
  const int64_t own = inTurn ? 1 : 0;  // a turn that destroys its own system
  {
    std::unique_lock<std::mutex> lk(state_->idle_mu);
    while (state_->turns.load() > own) {
      // The limit here only spaces the warnings; the loop goes on until the turns are over. With 3
      // turns counted and own at 1, each warning reports 2.
      if (!state_->idle_cv.wait_for(lk, state_->settings.poison_wait_limit,
                                    [&] { return state_->turns.load() <= own; })) {
        state_->Log(LogLevel::kWarn, "Turns still running at shutdown",
                    {{"turns", std::to_string(state_->turns.load() - own)}});
      }
    }
  }
  // The actors that did not end will never run again: their instances go
  // now, and the requests they still hold end with ErrStopped.
  std::vector<Ref> left;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Swapped out so that the last references are let go outside mu.
    left.swap(state_->top);
  }
  if (inTurn) return;  // the running turn still uses its actor: only let go
  // The static cast holds because SpawnPrefix, which fills top, puts only cells there.
  for (const Ref& r : left) std::static_pointer_cast<Cell>(r.process())->Abandon();
}

const base::Context& System::context() const { return state_->ctx; }

const Settings& System::settings() const { return state_->settings; }

Ref System::SpawnPrefix(const Props& props, std::string_view prefix) {
  auto cell = std::make_shared<Cell>(state_, state_->NextId("", prefix), props, Ref());
  Ref ref(cell);
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Listed before the start message goes out, so an actor that is running can already be found
    // by the destructor.
    state_->top.push_back(ref);
  }
  cell->DeliverSystem(SystemMessage{.kind = SystemMessage::kStart});
  return ref;
}

void System::Send(const Ref& to, actor::Message m) {
  if (to) to.process()->DeliverUser(Envelope{.message = std::move(m)});
}

void System::RequestWithCustomSender(const Ref& to, actor::Message m, const Ref& replyTo) {
  if (to) to.process()->DeliverUser(Envelope{.message = std::move(m), .sender = replyTo});
}

// The slot is armed before the message goes out, so a quick reply finds the timer in place and
// cancels it. As the first outcome stands, a request to an empty ref with a timeout of 0 ends with
// ErrTimeout, not with the "no actor" error. A timeout of 0 does not hold back the message to a
// real actor.
Future System::Request(const Ref& to, actor::Message m, base::Duration timeout) {
  auto slot = std::make_shared<ReplySlot>(state_, state_->NextId("", "future"));
  slot->Arm(timeout);
  Ref ref(slot);
  if (!to) {
    slot->Complete(base::New("actor: request to no actor"));
  } else {
    to.process()->DeliverUser(Envelope{.message = std::move(m), .sender = ref});
  }
  return Future(std::move(ref));
}

void System::Stop(const Ref& who) {
  if (who) who.process()->DeliverSystem(SystemMessage{.kind = SystemMessage::kStop});
}

void System::Poison(const Ref& who) {
  if (who) who.process()->DeliverUser(Envelope{.message = PoisonPill{}});
}

base::Chan<base::Unit> System::Ended(const Ref& who) const {
  // Only cells have an end to wait for; an empty ref or a reply slot counts as ended already.
  if (auto cell = std::dynamic_pointer_cast<Cell>(who.process())) return cell->ended();
  auto c = base::MakeChan<base::Unit>();
  c.Close().Ignore();
  return c;
}

base::Error System::Wait(const Ref& who, base::Duration timeout) {
  // The settings cap the caller's timeout: asking for 60 s under a limit of 10 s waits 10 s, and
  // the error names 10 s. It wraps ErrTimeout, so callers can test for that.
  base::Duration limit = std::min(timeout, state_->settings.poison_wait_limit);
  bool late = false;
  base::Select(base::OnRecv(Ended(who)),
               base::OnRecv(base::RealClock().After(limit), [&](std::optional<base::Time>) { late = true; }));
  if (!late) return base::Error();
  return base::Wrapf(ErrTimeout(), "waiting for {} to stop for {}", who.Id(), base::FormatDuration(limit));
}

// With an empty ref nothing is sent and Wait finds it already ended, so the result is no error.
base::Error System::PoisonWait(const Ref& who, base::Duration timeout) {
  Poison(who);
  return Wait(who, timeout);
}

base::Error System::StopWait(const Ref& who, base::Duration timeout) {
  Stop(who);
  return Wait(who, timeout);
}

}  // namespace actor
