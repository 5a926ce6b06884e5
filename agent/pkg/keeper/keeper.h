// The keeper: holds the current state of a state machine, applies submitted
// actions to it one at a time through a transition function, and hands every
// action with the states before and after it to an ordered list of
// subscriptions. Writers submit actions; readers subscribe.
//
//   auto k = keeper::NewKeeper<EngineState>(transitions);
//   base::Go([k, s = initial] { k->Run(s); });
//   k->Subscribe([](const keeper::Action& a, const StatePtr& prev, const StatePtr& next) {...});
//   k->Submit(SomeAction{...});
//
// States are published as std::shared_ptr<const S> and never changed after;
// subscriptions may keep them and read them on any task. Subscriptions run
// one at a time, in registration order, on the keeper's dispatcher task; a
// new one is first called with (Init, none, current state), and when the
// keeper ends each gets one last call (no action, last state, none).
//
// Submit never waits: it queues the action for the run loop. So a writer
// that the dispatcher's subscriptions wait for (an actor in its receive, a
// request's handler) can submit without a cycle: the run loop may wait for
// the dispatcher, the dispatcher for a subscription, the subscription for
// the writer, but the writer waits for nobody. A subscription may submit to
// its own keeper too; it must not wait for the state that follows (it runs
// on the dispatcher, which publishes that state only after it returns), nor
// call Subscribe on its own keeper.
//
// Behind subscriptions that return, the queue takes every action, however
// fast writers submit: they are all published, in order. Behind one that is
// stuck (in one call for kStuckAfter or longer) a queue of kQueueLimit
// actions or more refuses further submissions until it returns: one
// warning names it when the refusing begins, another gives the count
// refused once it has returned. The queue counts every action submitted and
// not yet taken by the run loop, which takes one at a time: once a
// subscription is stuck, the actions held grow no further than kQueueLimit
// (or than what had come before it counted as stuck, when that was more)
// plus three: the run loop's, the one in the channel to the dispatcher and
// the dispatcher's own.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/keeper/action.h"
#include "agent/pkg/logs/logs.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/task.h"

namespace agent::keeper {

// Actions queued behind a stuck subscription, at most. Ordinary traffic is
// a few actions a second; the dispatcher takes tens of thousands a second.
inline constexpr size_t kQueueLimit = 1 << 14;
// A subscription in one call this long is stuck. A healthy one may wait a
// while for its peers (an engine call, a menu hand-over); none that long.
inline constexpr base::Duration kStuckAfter = std::chrono::seconds(5);

// Computes the next state. It must not change the state it is given; it
// returns that same state or a new one.
template <typename S>
using Transition = std::function<std::shared_ptr<const S>(const std::shared_ptr<const S>&, const Action&)>;

// Called with (action, previous state, new state); each may be absent.
template <typename S>
using Subscription =
    std::function<void(const Action&, const std::shared_ptr<const S>&, const std::shared_ptr<const S>&)>;

// S is any type with `base::Context Context() const`; the keeper ends when
// the initial state's context ends.
template <typename S>
class Keeper {
 public:
  using StatePtr = std::shared_ptr<const S>;

  // Use NewKeeper.
  explicit Keeper(Transition<S> transition, base::Duration stuck_after = kStuckAfter);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Runs the run loop on the caller's task until initial's context ends:
  // publishes {Init, initial}, then applies each submitted action in the
  // order submitted and publishes {action, next}, whether or not the state
  // changed; at the end it applies what was queued before it. Call once.
  void Run(StatePtr initial);

  // Queues the action for the run loop and returns at once, before the
  // transition runs (and before Run starts, when it has not). Returns false
  // when the action was not taken: the keeper has ended, or a stuck
  // subscription holds up a full queue (kQueueLimit). Every action taken is
  // published.
  bool Submit(Action action);
  // Submit(SomeAction{...}) without spelling out the Action.
  template <typename A, typename = std::enable_if_t<!std::is_same_v<std::decay_t<A>, Action>>>
  bool Submit(A&& action) {
    return Submit(Action(std::forward<A>(action)));
  }

  // Hands the subscription to the dispatcher and returns once taken; the
  // dispatcher then calls it with (Init, none, current state). Returns
  // false, at once, once the run loop has ended: it will never be called.
  // Logs name it by the type of its callable.
  bool Subscribe(Subscription<S> subscription);

  // Closed when the dispatcher has made its last calls.
  base::Chan<base::Unit> Done() const { return dispatched_; }

 private:
  struct Update {
    Action action;
    StatePtr state;
  };
  struct Subscriber {
    Subscription<S> call;
    std::string name;
  };
  // Which subscription the dispatcher is in and since when, for the
  // refusals behind a stuck one and their warnings.
  struct InCall {
    std::deque<std::string> names;  // the dispatcher's, appended only: one per subscription
    std::atomic<const std::string*> now{nullptr};
    std::atomic<int64_t> since{0};     // steady-clock nanoseconds of the call's start; 0: in none
    std::atomic<int64_t> warned{0};    // the start of the call whose stall was warned of
    std::atomic<uint64_t> refused{0};  // submissions refused during the current call
  };
  static void Dispatch(base::Chan<Subscriber> subscribing, base::Chan<Update> updates,
                       base::Chan<base::Unit> dispatched, std::shared_ptr<InCall> in_call);

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  Transition<S> transition_;
  const base::Duration stuck_after_;
  std::mutex mu_;  // guards inbox_, closed_
  // Submitted, not yet handed to the dispatcher: the run loop takes one at
  // a time, so the action it applies is the only one queued elsewhere.
  std::deque<Action> inbox_;
  bool closed_ = false;  // the run loop has taken its last actions
  base::Chan<base::Unit> wake_ = base::MakeChan<base::Unit>(1);  // the inbox has news
  base::Chan<Update> updates_ = base::MakeChan<Update>(1);
  base::Chan<Subscriber> subscribing_ = base::MakeChan<Subscriber>();
  std::shared_ptr<InCall> in_call_ = std::make_shared<InCall>();
  base::Chan<base::Unit> ran_ = base::MakeChan<base::Unit>();         // closed when Run has ended
  base::Chan<base::Unit> dispatched_ = base::MakeChan<base::Unit>();  // closed when the dispatcher has
  std::atomic<bool> started_{false};
};

// A new keeper with its dispatcher task started (under the crash guard). The
// run loop is not started: call Run on a task of its own.
// stuck_after: see kStuckAfter (tests shorten it).
template <typename S>
std::shared_ptr<Keeper<S>> NewKeeper(Transition<S> transition, base::Duration stuck_after = kStuckAfter) {
  return std::make_shared<Keeper<S>>(std::move(transition), stuck_after);
}

template <typename S>
Keeper<S>::Keeper(Transition<S> transition, base::Duration stuck_after)
    : transition_(std::move(transition)), stuck_after_(stuck_after) {
  // The dispatcher holds only the channels, so dropping the keeper is never
  // kept from happening by its own task.
  base::Go([subscribing = subscribing_, updates = updates_, dispatched = dispatched_, in_call = in_call_] {
    Dispatch(subscribing, updates, dispatched, in_call);
  }, "keeper-dispatcher");
}

template <typename S>
Keeper<S>::~Keeper() {
  // A keeper that never ran still ends its dispatcher, with the last calls;
  // what was queued for it is dropped.
  if (!started_.exchange(true)) {
    updates_.Close().Ignore();
    ran_.Close().Ignore();
  }
}

template <typename S>
void Keeper<S>::Run(StatePtr initial) {
  if (started_.exchange(true)) return;  // a second Run would publish a second Init
  base::Context ctx = initial->Context();
  StatePtr current = initial;
  // Publishing always completes: the dispatcher drains until the channel closes.
  updates_.Send(Update{InitAction(), std::move(initial)}).Ignore();
  for (bool done = false; !done;) {
    base::Select(base::OnRecv(wake_), base::OnDone(ctx, [&] { done = true; }));
    for (;;) {
      std::optional<Action> a;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (done) closed_ = true;  // Submit refuses from here on
        if (inbox_.empty()) break;
        a.emplace(std::move(inbox_.front()));
        inbox_.pop_front();
      }
      StatePtr next = transition_(current, *a);
      current = next;
      updates_.Send(Update{std::move(*a), std::move(next)}).Ignore();
    }
  }
  ran_.Close().Ignore();
  updates_.Close().Ignore();
}

template <typename S>
bool Keeper<S>::Submit(Action action) {
  if (!action) return false;  // "no action" is reserved for the last call
  int64_t stalled = 0;  // the start of the stuck call that refuses this one
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    queued = inbox_.size();
    if (queued >= kQueueLimit) {
      const int64_t since = in_call_->since.load(std::memory_order_acquire);
      if (since != 0 && Now() - since >= std::chrono::duration_cast<std::chrono::nanoseconds>(stuck_after_).count())
        stalled = since;
    }
    if (!stalled) inbox_.push_back(std::move(action));
  }
  if (stalled) {
    in_call_->refused.fetch_add(1, std::memory_order_relaxed);
    if (in_call_->warned.exchange(stalled, std::memory_order_acq_rel) != stalled) {
      const std::string* in = in_call_->now.load(std::memory_order_acquire);
      logs::Logger().Warn("A keeper subscription has not returned: actions are refused until it does",
                          "subscription", in ? *in : std::string("none"), "queued", static_cast<int64_t>(queued),
                          "action", action.TypeName());
    }
    return false;
  }
  // A wake-up already pending covers this action too.
  (void)wake_.TrySend(base::Unit{});
  return true;
}

template <typename S>
bool Keeper<S>::Subscribe(Subscription<S> subscription) {
  bool taken = false;
  std::string name = CallableName(subscription.target_type());
  base::Select(base::OnSend(subscribing_, Subscriber{std::move(subscription), std::move(name)},
                            [&](base::Error err) { taken = !err; }),
               base::OnRecv(ran_));
  return taken;
}

template <typename S>
void Keeper<S>::Dispatch(base::Chan<Subscriber> subscribing, base::Chan<Update> updates,
                         base::Chan<base::Unit> dispatched, std::shared_ptr<InCall> in_call) {
  std::vector<Subscription<S>> subs;
  // Subscription i while it is called.
  auto call = [&](size_t i, const Action& a, const StatePtr& prev, const StatePtr& next) {
    in_call->now.store(&in_call->names[i], std::memory_order_release);
    const int64_t since = Now();
    in_call->since.store(since, std::memory_order_release);
    subs[i](a, prev, next);
    in_call->since.store(0, std::memory_order_release);
    in_call->now.store(nullptr, std::memory_order_release);
    if (const uint64_t refused = in_call->refused.exchange(0, std::memory_order_acq_rel)) {
      logs::Logger().Warn("A keeper subscription returned after a stall: the actions submitted meanwhile were refused",
                          "subscription", in_call->names[i], "refused", static_cast<int64_t>(refused), "stalled",
                          base::FormatDuration(std::chrono::nanoseconds(Now() - since)));
    }
  };
  StatePtr last;
  bool ended = false;
  while (!ended) {
    base::Select(
        base::OnRecv(subscribing,
                     [&](Subscriber s) {
                       in_call->names.push_back(std::move(s.name));
                       subs.push_back(std::move(s.call));
                       call(subs.size() - 1, InitAction(), nullptr, last);
                     }),
        base::OnRecv(updates, [&](std::optional<Update> u) {
          if (!u) {
            ended = true;
            return;
          }
          for (size_t i = 0; i < subs.size(); ++i) call(i, u->action, last, u->state);
          last = std::move(u->state);
        }));
  }
  for (size_t i = 0; i < subs.size(); ++i) call(i, Action(), last, nullptr);
  dispatched.Close().Ignore();
}

}  // namespace agent::keeper
