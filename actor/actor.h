// The actor runtime: named actors in a tree, each with one serial mailbox
// drained on pooled tasks (no thread per actor, no lock shared by actors).
// An actor handles one message at a time and touches its state only inside
// Receive; work that blocks runs on a task of its own and reports back by
// message.
//
//   actor::System sys({.log = myLogHook});
//   struct Counter : actor::Actor {
//     int n = 0;
//     void Receive(actor::Context& ctx) override {
//       if (ctx.Message().Is<actor::Started>()) ...          // life-cycle notices
//       if (auto* p = ctx.Message().As<Ping>()) ctx.Respond(Pong{++n});
//     }
//   };
//   actor::Ref c = sys.SpawnPrefix(actor::Props::FromProducer([] {
//     return std::make_unique<Counter>(); }), "counter");           // id "counter$1"
//   sys.Send(c, Ping{});                                            // no sender
//   base::Go([self = ctx.Self()] { self.Send(Done{}); });           // a task reporting back
//   auto reply = sys.Request(c, Ping{}, 5s).Wait(ctx);              // Result<Message>
//   if (!reply && base::Is(reply.error(), actor::ErrTimeout())) ... // no reply in time
//   base::Error err = sys.PoisonWait(c, 10s);                       // bounded by the setting
//
// Inside Receive, the Context sends (Send, Request with the actor itself or
// a named actor as reply-to, Forward with the original sender, Respond),
// spawns children under a prefix ("lease-0" -> "leases$2/lease-0$3"),
// stops (at once, without waiting) or poisons (after the queued messages)
// any actor, watches, fails (Fail, or an exception escaping Receive: the
// supervisor then restarts the actor, a new instance from the producer with
// the same id and mailbox) and runs continuations after a delay. Receive
// must not wait for its own actor or an ancestor to end (PoisonWait): that
// end waits for Receive. A wait inside Receive ends with the system's
// context at the latest: ~System does not return while a turn runs. Props carry receive middlewares (outermost first) and the
// supervisor's decision. Behavior is a stack of receive functions; Scheduler
// sends messages later, each cancellable.
//
// Life cycle seen by Receive: Started; Restarting (then Started on the new
// instance); Stopping, then Terminated of each child, then Stopped. Either
// way out, Actor::Ending runs last on the instance that goes (not on one
// that ~System finds still running past its wait). A parent
// watches its children: it gets Terminated{who, why} for each one that ends.
// While an actor stops, messages still queued are dropped; a reply that
// arrives after its request timed out is dropped, never passed on.
//
// Thread-safety: System, Ref, Future and Scheduler may be used from any
// task at once. A Context belongs to the turn that handles one message and
// must not leave it; Behavior belongs to one actor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actor/message.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/result.h"

namespace actor {

class Context;
class System;
struct Envelope;
namespace detail {
class Process;
class Cell;
struct SystemState;
struct SystemMessage;
}  // namespace detail

// The handle of an actor (or of a request's reply slot). Empty for "none".
// Copies compare equal; a Ref stays valid after its actor has stopped:
// messages sent to it are dropped.
class Ref {
 public:
  Ref() = default;
  explicit Ref(std::shared_ptr<detail::Process> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }

  // Sends from anywhere (a task an actor started reporting back to it);
  // nothing for an empty Ref.
  void Send(actor::Message m, const Ref& sender = Ref()) const;
  // Stops the actor at once, without waiting.
  void Stop() const;
  // Stops the actor after the messages already queued for it.
  void Poison() const;

  // The unique id, "manager$1/leases$2/lease-0$3"; "" for none.
  const std::string& Id() const;
  std::string String() const { return Id(); }

  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }
  const std::shared_ptr<detail::Process>& process() const { return p_; }

 private:
  std::shared_ptr<detail::Process> p_;
};

// A message with its sender (empty when sent without one).
struct Envelope {
  actor::Message message;
  Ref sender;
};

// Why a watched actor ended.
enum class TerminatedReason { kStopped, kNotFound };
// "Stopped", "NotFound".
std::string_view ReasonName(TerminatedReason why);

// Life-cycle and system messages of the runtime (the system class).
struct Started {
  static constexpr std::string_view kMessageName = "actor::Started";
  static constexpr bool kSystemMessage = true;
};
struct Stopping {
  static constexpr std::string_view kMessageName = "actor::Stopping";
  static constexpr bool kSystemMessage = true;
};
struct Stopped {
  static constexpr std::string_view kMessageName = "actor::Stopped";
  static constexpr bool kSystemMessage = true;
};
struct Restarting {
  static constexpr std::string_view kMessageName = "actor::Restarting";
  static constexpr bool kSystemMessage = true;
};
// Stops the actor once the messages queued before it are handled. The
// actor's own Receive never sees it (middlewares do).
struct PoisonPill {
  static constexpr std::string_view kMessageName = "actor::PoisonPill";
  static constexpr bool kSystemMessage = true;
};
// A watched actor (a child, or one watched with Watch) has ended.
struct Terminated {
  static constexpr std::string_view kMessageName = "actor::Terminated";
  static constexpr bool kSystemMessage = true;
  Ref who;
  TerminatedReason why = TerminatedReason::kStopped;
  std::string Fields() const;  // "{who:<id> why:Stopped}"
};

// The runtime's own log lines go to this hook (none by default).
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };
struct LogField {
  std::string key;
  std::string value;
};
using LogFunc = std::function<void(LogLevel level, std::string_view message, const std::vector<LogField>& fields)>;

// A request's reply did not come in time: Future::Wait's error, recognised
// with base::Is(err, ErrTimeout()) or base::IsKind(err, kTimeout).
extern const base::Kind kTimeout;
const base::Error& ErrTimeout();
// The actor a request went to stopped before it took the request: the
// request ends with this at once instead of waiting out its time-out.
const base::Error& ErrStopped();

class Actor {
 public:
  virtual ~Actor() = default;
  virtual void Receive(Context& ctx) = 0;
  // Runs once inside the actor right before this instance goes: after
  // Stopped when the actor stops (restart false), after its children have
  // ended when a restart replaces it (restart true). Where an instance lets
  // go of what it holds outside itself (tasks, machines, listeners, held
  // requests), whichever way it goes; on a restart, what it sends to itself
  // here reaches the fresh instance, after its Started.
  virtual void Ending(Context& ctx, bool restart) {}
};

using ReceiveFunc = std::function<void(Context& ctx)>;
// One step of a receive chain: a middleware gets the next step and returns
// its own; each step passes the context and the envelope on.
using ReceiverFunc = std::function<void(Context& ctx, const Envelope& env)>;
using ReceiverMiddleware = std::function<ReceiverFunc(ReceiverFunc next)>;
using Producer = std::function<std::unique_ptr<Actor>()>;

// What a parent does with a child that failed. Resume keeps the instance;
// a child whose producer failed has none, and is stopped instead.
enum class Directive { kRestart, kStop, kResume };
using Decider = std::function<Directive(const Ref& child, const base::Error& reason)>;

using CancelFunc = std::function<void()>;

// How to make an actor. A plain value; copies share the producer.
class Props {
 public:
  // A new instance at the start and at every restart.
  static Props FromProducer(Producer producer);
  // The same function at the start and after every restart (its captured
  // state survives restarts).
  static Props FromFunc(ReceiveFunc receive);

  // Appends middlewares; the first one added sees each message first.
  Props WithReceiverMiddleware(std::vector<ReceiverMiddleware> middlewares) const;
  Props WithReceiverMiddleware(ReceiverMiddleware middleware) const;
  // The decision for this actor's failing children (default: restart).
  Props WithSupervisor(Decider decider) const;

  const Producer& producer() const { return producer_; }
  const std::vector<ReceiverMiddleware>& middlewares() const { return middlewares_; }
  const Decider& decider() const { return decider_; }

 private:
  Producer producer_;
  std::vector<ReceiverMiddleware> middlewares_;
  Decider decider_;
};

// The actor's view of the message it is handling.
class Context {
 public:
  Context(detail::Cell* cell, const Envelope* env) : cell_(cell), env_(env) {}

  const actor::Message& Message() const;
  const Ref& Sender() const;
  const Envelope& CurrentEnvelope() const { return *env_; }
  Ref Self() const;
  // Empty for a top-level actor.
  const Ref& Parent() const;
  const std::vector<Ref>& Children() const;
  // The current instance (for middlewares that look at the actor's state);
  // nullptr while a restart replaces it.
  actor::Actor* Instance() const;
  // The system's context (System::context()): a turn that waits, waits
  // for it too.
  const base::Context& SystemContext() const;

  // Sends without a sender.
  void Send(const Ref& to, actor::Message m) const;
  // Sends with this actor as the one to answer.
  void Request(const Ref& to, actor::Message m) const;
  // Sends with replyTo as the one to answer (the answer skips this actor).
  void RequestWithCustomSender(const Ref& to, actor::Message m, const Ref& replyTo) const;
  // Passes the current message on with its original sender.
  void Forward(const Ref& to) const;
  // Answers the current message's sender (dropped when there is none).
  void Respond(actor::Message m) const;

  // A child named prefix + "$" + a sequence number under this actor's id.
  Ref SpawnPrefix(const Props& props, std::string_view prefix) const;
  Ref Spawn(const Props& props) const { return SpawnPrefix(props, ""); }
  // Stops an actor (child or self) at once, without waiting: it sees
  // Stopping, its children stop, then it ends.
  void Stop(const Ref& who) const;
  // Stops an actor after the messages already queued for it.
  void Poison(const Ref& who) const;
  void Watch(const Ref& who) const;
  void Unwatch(const Ref& who) const;

  // Fails the actor once this message is handled: the parent's supervisor
  // decides (by default a restart that keeps the id and the mailbox; past
  // max_restarts within restart_window the actor is stopped instead).
  void Fail(base::Error reason) const;
  // Runs fn inside this actor after d, unless cancelled first or the actor
  // has stopped or restarted by then.
  CancelFunc ReenterAfter(base::Duration d, std::function<void(Context&)> fn) const;

  detail::Cell* cell() const { return cell_; }
  void set_envelope(const Envelope* env) { env_ = env; }

 private:
  detail::Cell* cell_;
  const Envelope* env_;
};

// A stack of receive functions; the top one handles each message.
class Behavior {
 public:
  // Empties the stack and pushes f.
  void Become(ReceiveFunc f);
  void BecomeStacked(ReceiveFunc f);
  // Pops the top (nothing when empty).
  void UnbecomeStacked();
  // Passes the message to the top function; nothing when the stack is empty.
  // The function may change the stack while it runs.
  void Receive(Context& ctx) const;
  size_t Depth() const { return stack_.size(); }

 private:
  std::vector<std::shared_ptr<const ReceiveFunc>> stack_;
};

// The reply of one request.
class Future {
 public:
  Future() = default;
  // The reply-to of the request (a one-shot process).
  const Ref& Pid() const { return ref_; }
  // The reply, ErrTimeout() once the request's time-out has passed,
  // ErrStopped() when the actor ended with the request unread, or ctx's
  // error when ctx ends first (a reply after that is dropped as well).
  [[nodiscard]] base::Result<actor::Message> Wait(const base::Context& ctx = base::Background()) const;
  // Closed once the reply or the time-out is there.
  base::Chan<base::Unit> Done() const;

  explicit Future(Ref ref) : ref_(std::move(ref)) {}

 private:
  Ref ref_;
};

struct Settings {
  LogFunc log;
  // The longest PoisonWait, and ~System's wait for the actors to end.
  base::Duration poison_wait_limit = std::chrono::seconds(10);
  // Messages a turn handles before it lets other tasks have the processor.
  int throughput = 300;
  // An actor restarted this many times within restart_window is stopped
  // instead, so that one failing at every start cannot spin.
  int max_restarts = 10;
  base::Duration restart_window = std::chrono::seconds(10);
};

class System {
 public:
  explicit System(Settings settings = {});
  // Stops every actor and waits for them, at most poison_wait_limit. Then
  // the system closes: no turn starts any more, the context ends, and the
  // destructor returns once no turn runs (each ends after the message it
  // is handling). The instances of actors that did not end are destroyed,
  // without Ending, and their queued requests end with ErrStopped.
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // A top-level actor, id prefix + "$" + a sequence number.
  Ref SpawnPrefix(const Props& props, std::string_view prefix);
  Ref Spawn(const Props& props) { return SpawnPrefix(props, ""); }

  void Send(const Ref& to, actor::Message m);
  void RequestWithCustomSender(const Ref& to, actor::Message m, const Ref& replyTo);
  // Sends m with a fresh reply slot as sender; the future gets the first
  // reply, or ErrTimeout() after timeout.
  Future Request(const Ref& to, actor::Message m, base::Duration timeout);
  void Stop(const Ref& who);
  void Poison(const Ref& who);
  // Poisons who and waits until it and all its children have ended, at most
  // min(timeout, poison_wait_limit); an error of kind kTimeout otherwise.
  [[nodiscard]] base::Error PoisonWait(const Ref& who, base::Duration timeout);
  // As PoisonWait, with an immediate stop.
  [[nodiscard]] base::Error StopWait(const Ref& who, base::Duration timeout);
  // Waits until who and its children have ended, as PoisonWait.
  [[nodiscard]] base::Error Wait(const Ref& who, base::Duration timeout);
  // Closed once the actor and its children have ended (closed at once for
  // a Ref that is no actor).
  base::Chan<base::Unit> Ended(const Ref& who) const;

  const Settings& settings() const;
  // Ends when the system closes, past the destructor's wait for the actors:
  // whatever a turn waits for is bounded by it, so that the close ends.
  const base::Context& context() const;

 private:
  std::shared_ptr<detail::SystemState> state_;
};

// Sends messages later. Destroying the scheduler cancels what is pending.
class Scheduler {
 public:
  explicit Scheduler(base::Clock& clock = base::RealClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Sends m to `to` once after d. The function cancels it; calling it late
  // or twice is harmless.
  CancelFunc SendOnce(base::Duration d, const Ref& to, actor::Message m, const Ref& sender = Ref());
  // Sends m after initial, then every interval, until cancelled.
  CancelFunc SendRepeatedly(base::Duration initial, base::Duration interval, const Ref& to, actor::Message m);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

// Anything a Ref can point at: an actor's cell or a request's reply slot.
class Process {
 public:
  explicit Process(std::string id) : id_(std::move(id)) {}
  virtual ~Process() = default;
  virtual void DeliverUser(Envelope&& env) = 0;
  virtual void DeliverSystem(SystemMessage m) = 0;
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

}  // namespace detail

inline const std::string& Ref::Id() const {
  static const std::string empty;
  return p_ ? p_->id() : empty;
}

}  // namespace actor
