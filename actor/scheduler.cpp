// Timers that send messages. On the real clock they ride the process's one
// timer scheduler (no task per timer); on another clock (a test's fake one)
// each pending send waits on a task of its own.
#include <map>
#include <mutex>

#include "actor/internal.h"
#include "base/task.h"

namespace actor {

// Keeps one map entry per pending send, and that entry is the permission to deliver. Add files it
// under a fresh key and Arm starts the wait. When the wait ends, the callback looks the key up
// under mu and sends only if it is still there. Cancel and CloseAll take entries out first and
// stop the underlying timer afterwards, so a timer that fires late finds nothing to do. Callbacks
// and cancel functions hold State weakly, so neither keeps it alive.
struct Scheduler::State : std::enable_shared_from_this<Scheduler::State> {
  explicit State(base::Clock& c) : clock(c), real(&c == &base::RealClock()) {}
  base::Clock& clock;
  const bool real;

  std::mutex mu;  // guards next, entries, closed
  uint64_t next = 0;
  struct Entry {
    // Stays 0 until Arm has stored an id; Cancel and CloseAll skip a 0.
    uint64_t scheduled = 0;  // real clock: the scheduler's id
    base::Chan<base::Unit> cancel;  // other clocks: closed to cancel
  };
  std::map<uint64_t, Entry> entries;
  bool closed = false;

  static void Deliver(const Ref& to, const actor::Message& m, const Ref& sender) {
    if (to) to.process()->DeliverUser(Envelope{.message = m, .sender = sender});
  }

  // Arms entry `key` to fire after d; repeat > 0 re-arms it after each send.
  void Arm(uint64_t key, base::Duration d, base::Duration repeat, Ref to, actor::Message m, Ref sender) {
    // The callback can run, or a cancel can come, before the id is stored. The second lookup under
    // mu settles it: with the entry gone or the state closed, the new id is cancelled here.
    if (real) {
      std::weak_ptr<State> weak = weak_from_this();
      uint64_t id = base::detail::ScheduleAt(
          std::chrono::steady_clock::now() + std::max(d, base::Duration(0)), [weak, key, repeat, to, m, sender] {
            auto st = weak.lock();
            if (!st) return;
            {
              std::lock_guard<std::mutex> lk(st->mu);
              if (st->closed || !st->entries.count(key)) return;
              if (repeat <= base::Duration(0)) st->entries.erase(key);
            }
            Deliver(to, m, sender);
            // Called with mu released, because Arm locks it again. The next wait starts after the
            // delivery, so delays add up: with an interval of 100 ms, a send made at 103 ms is
            // followed by one due at about 203 ms.
            if (repeat > base::Duration(0)) st->Arm(key, repeat, repeat, to, m, sender);
          });
      std::lock_guard<std::mutex> lk(mu);
      auto it = entries.find(key);
      if (it == entries.end() || closed) {
        base::detail::CancelScheduled(id);
      } else {
        it->second.scheduled = id;
      }
      return;
    }
    base::Chan<base::Unit> cancel;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = entries.find(key);
      if (it == entries.end() || closed) return;
      cancel = it->second.cancel;
    }
    // Created before the task starts, so the delay counts from this call and not from the task's
    // first run.
    std::shared_ptr<base::Timer> timer = clock.NewTimer(d);
    std::weak_ptr<State> weak = weak_from_this();
    base::Go(
        [weak, timer, cancel, key, repeat, to, m, sender] {
          bool fired = false;
          base::Select(base::OnRecv(timer->C(), [&](std::optional<base::Time>) { fired = true; }),
                       base::OnRecv(cancel));
          timer->Stop();
          if (!fired) return;
          auto st = weak.lock();
          if (!st) return;
          {
            std::lock_guard<std::mutex> lk(st->mu);
            if (st->closed || !st->entries.count(key)) return;
            if (repeat <= base::Duration(0)) st->entries.erase(key);
          }
          Deliver(to, m, sender);
          if (repeat > base::Duration(0)) st->Arm(key, repeat, repeat, to, m, sender);
        },
        "actor-timer");
  }

  CancelFunc Add(base::Duration d, base::Duration repeat, const Ref& to, actor::Message m, const Ref& sender) {
    uint64_t key;
    {
      std::lock_guard<std::mutex> lk(mu);
      key = ++next;
      // The entry must exist before Arm runs, since Arm gives up on a key it cannot find.
      entries[key] = Entry{.cancel = real ? base::Chan<base::Unit>() : base::MakeChan<base::Unit>()};
    }
    Arm(key, d, repeat, to, std::move(m), sender);
    std::weak_ptr<State> weak = weak_from_this();
    return [weak, key] {
      if (auto st = weak.lock()) st->Cancel(key);
    };
  }

  void Cancel(uint64_t key) {
    Entry e;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = entries.find(key);
      if (it == entries.end()) return;
      // Copied out so that the timer and channel are dealt with outside mu. A second cancel finds
      // no entry and returns.
      e = it->second;
      entries.erase(it);
    }
    if (e.scheduled) base::detail::CancelScheduled(e.scheduled);
    if (!e.cancel.is_nil()) e.cancel.Close().Ignore();
  }

  void CloseAll() {
    std::map<uint64_t, Entry> all;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Set in the same locked step as the swap, so an Arm still in progress sees it and leaves no
      // timer behind.
      closed = true;
      all.swap(entries);
    }
    for (auto& [key, e] : all) {
      if (e.scheduled) base::detail::CancelScheduled(e.scheduled);
      if (!e.cancel.is_nil()) e.cancel.Close().Ignore();
    }
  }
};

Scheduler::Scheduler(base::Clock& clock) : state_(std::make_shared<State>(clock)) {}

Scheduler::~Scheduler() { state_->CloseAll(); }

CancelFunc Scheduler::SendOnce(base::Duration d, const Ref& to, actor::Message m, const Ref& sender) {
  return state_->Add(d, base::Duration(0), to, std::move(m), sender);
}

CancelFunc Scheduler::SendRepeatedly(base::Duration initial, base::Duration interval, const Ref& to,
                                     actor::Message m) {
  // Arm reads a repeat of zero or less as "send once", so such an interval becomes one tick, the
  // smallest that still repeats.
  if (interval <= base::Duration(0)) interval = base::Duration(1);
  return state_->Add(initial, interval, to, std::move(m), Ref());
}

}  // namespace actor
