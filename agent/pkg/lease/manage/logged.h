// What every actor of the lease manager shares for its logs and its held
// requests:
//
// - Logged(logger): the receive middleware that writes one line per message
//   an actor receives, before the actor handles it, at the level of the
//   message's class (activity and idle messages, handler requests and the
//   runtime's system messages at trace, everything else at debug).
// - loggedBehavior: a behaviour stack that remembers the name of the current
//   state and logs each transition ("State transition", from, to).
// - canStash: requests held with the actor that is to get the answer, and
//   replayed to the actor itself, in order, when its state changes.
//
//   auto props = actor::Props::FromProducer(...).WithReceiverMiddleware(manage::Logged(logger));
//   struct LeaseActor : actor::Actor, manage::loggedBehavior, manage::canStash {
//     void Receive(actor::Context& ctx) override { ...; loggedBehavior::Receive(ctx); }
//     void idle(actor::Context& ctx) { ... Transition(MANAGE_RECEIVE(this, discovery), "discovery"); }
//   };
//
// An actor that is a loggedBehavior (the cloud lease actor) gets `state` on
// the middleware's lines. Thread-safety: Logged holds no state and may be
// shared; loggedBehavior and canStash belong to one actor and are touched
// inside its receive only.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "actor/actor.h"
#include "agent/pkg/logs/logger.h"

namespace agent::lease::manage {

actor::ReceiverMiddleware Logged(logs::Slog logger);

// The actor runtime's own lines onto a structured logger (the lease manager
// gives it its logger with `component` "lease-system"):
//   actor::System sys({.log = manage::RuntimeLog(logger.With("component", "lease-system"))});
actor::LogFunc RuntimeLog(logs::Slog logger);

// The text that Logged writes as `msg`: the message's own text form, else
// its error text, else its field-by-field text, else its type name.
std::string MessageText(const actor::Message& m);

// A receive function with the name Become logs for it.
struct namedReceive {
  std::string name;
  actor::ReceiveFunc fn;
};
// namedReceive for a member function of obj, named "manage::Class::method".
#define MANAGE_RECEIVE(obj, Class, method)                                              \
  ::agent::lease::manage::namedReceive {                                                \
    "manage::" #Class "::" #method, [o = (obj)](::actor::Context& c) { o->method(c); } \
  }

// The last part of a qualified receive name: what follows the final "/".
std::string receiveName(std::string_view qualified);

class loggedBehavior {
 public:
  explicit loggedBehavior(logs::Slog logger);
  virtual ~loggedBehavior() = default;

  // Empties the stack, pushes fn, logs "State transition" (debug, from the
  // previous title to name) and makes name the title.
  void Transition(actor::ReceiveFunc fn, std::string name);
  // Transition under the function's own name.
  void Become(namedReceive r);
  // The current title ("empty" before the first transition).
  const std::string& String() const { return title_; }
  // Hands the message to the function on top of the stack.
  void Receive(actor::Context& ctx) const { behavior_.Receive(ctx); }

 private:
  actor::Behavior behavior_;
  logs::Slog logger_;
  std::string title_ = "empty";
};

loggedBehavior newLoggedBehavior(logs::Slog logger);

struct stashed {
  actor::Ref replyTo;
  actor::Message msg;
};

class canStash {
 public:
  // Holds msg, to be answered to replyTo.
  void stash(const actor::Ref& replyTo, actor::Message msg);
  // Sends every held message, in order, to the actor itself as a request
  // answered to its own replyTo, then empties the queue. The messages land
  // behind whatever already waits in the mailbox.
  void unstash(actor::Context& ctx);

  std::deque<stashed> queue;
};

}  // namespace agent::lease::manage
