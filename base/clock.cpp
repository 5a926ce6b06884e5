/*
 * Runs timers and tickers for the system clock and for a clock moved by hand. On the real side,
 * one detached thread sleeps until the earliest entry of a time-ordered queue and runs its
 * callback, which sends the time into a one-slot channel; a ticker's callback then queues its own
 * next tick. The lock order is timer or ticker state first, scheduler second, and callbacks run
 * with the scheduler unlocked, so they may take a state lock or queue again. On the fake side
 * there is no thread: entries wait in a plain list and Advance fires them on the caller's thread.
 */
#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace base {

namespace detail {
namespace {

class Scheduler {
 public:
  Scheduler() : thread_([this] { Loop(); }) { thread_.detach(); }

  uint64_t At(MonoTime when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = next_++;
    // The id breaks ties in the key: entries 7 and 8 due at the same instant stay distinct and run
    // in the order they were added.
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
    // Only an entry due before the loop's own wake is news: a wake per
    // entry would cost every timed wait (each request's time-out) a thread
    // switch. A loop that wakes for a cancelled entry looks again.
    if (when < sleepingUntil_) cv_.notify_one();
    return id;
  }

  // False means the loop has already taken the callback out, so it may have run, be running or be
  // about to run. Callers that care need their own check, as RealTimer has with gen.
  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto w = when_.find(id);
    if (w == when_.end()) return false;
    queue_.erase(std::make_pair(w->second, id));
    when_.erase(w);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleepingUntil_ = MonoTime::max();
        cv_.wait(lk);
        sleepingUntil_ = MonoTime::min();
        continue;
      }
      auto first = queue_.begin();
      auto now = std::chrono::steady_clock::now();
      if (first->first.first > now) {
        // A copy: Cancel may erase the entry (and its key) during the wait.
        MonoTime due = first->first.first;
        sleepingUntil_ = due;
        cv_.wait_until(lk, due);
        // While this is min, At never notifies. That loses nothing, because the loop reads the
        // queue again before it next waits.
        sleepingUntil_ = MonoTime::min();
        continue;
      }
      auto fn = std::move(first->second);
      when_.erase(first->first.second);
      queue_.erase(first);
      // Callbacks may call At or Cancel, which take mu_. They run one after another on this
      // thread, so a slow one delays every later entry.
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;  // guards queue_, when_, next_, sleepingUntil_
  std::condition_variable cv_;
  // When the loop wakes by itself (min while it is awake, max while it
  // waits for a first entry).
  MonoTime sleepingUntil_ = MonoTime::min();
  // Starts at 1 because timers and tickers keep 0 for "no entry".
  uint64_t next_ = 1;
  std::map<std::pair<MonoTime, uint64_t>, std::function<void()>> queue_;
  std::map<uint64_t, MonoTime> when_;  // id -> its key in queue_
  // Declared last so that the mutex, the condition variable and both maps exist before Loop starts
  // using them.
  std::thread thread_;
};

Scheduler& TheScheduler() {
  // Leaked on purpose: detached tasks may still use it during exit.
  static Scheduler* s = new Scheduler();
  return *s;
}

}  // namespace

uint64_t ScheduleAt(MonoTime when, std::function<void()> fn) { return TheScheduler().At(when, std::move(fn)); }
bool CancelScheduled(uint64_t id) { return TheScheduler().Cancel(id); }

}  // namespace detail

Chan<Time> Clock::After(Duration d) {
  // Dropping a timer does not stop it: the pending fire keeps the channel.
  return NewTimer(d)->C();
}

namespace {

class RealTimer : public Timer {
 public:
  explicit RealTimer(Duration d) : state_(std::make_shared<State>()) {
    state_->c = MakeChan<Time>(1);
    Arm(d);
  }
  ~RealTimer() override = default;
  Chan<Time> C() const override { return state_->c; }
  bool Stop() override {
    std::lock_guard<std::mutex> lk(state_->mu);
    ++state_->gen;  // a fire already on its way is dropped
    if (state_->id == 0) return false;
    bool pending = detail::CancelScheduled(state_->id);
    state_->id = 0;
    return pending;
  }
  // Takes no lock here: Stop and Arm each lock the same non-recursive mutex.
  bool Reset(Duration d) override {
    bool pending = Stop();
    Arm(d);
    return pending;
  }

 private:
  // Shared with the queued callback, so a fire after the timer object is gone still finds its
  // channel and mutex.
  struct State {
    std::mutex mu;
    Chan<Time> c;
    uint64_t id = 0;   // pending scheduler entry, 0 when none
    uint64_t gen = 0;  // tells a stale fire from the current arming
  };
  void Arm(Duration d) {
    // Held across ScheduleAt. With d = 0 the callback can start before the id is stored; it then
    // waits here and clears the id afterwards, instead of having its 0 overwritten by a stale id.
    std::lock_guard<std::mutex> lk(state_->mu);
    auto st = state_;
    uint64_t gen = ++st->gen;
    st->id = detail::ScheduleAt(std::chrono::steady_clock::now() + std::max(d, Duration(0)), [st, gen] {
      {
        std::lock_guard<std::mutex> lk(st->mu);
        // Example: the first arming carries gen 1; Reset raises it to 2 in Stop and 3 in Arm, so a
        // late callback still carrying 1 returns without sending.
        if (st->gen != gen) return;
        st->id = 0;
      }
      st->c.TrySend(std::chrono::system_clock::now());
    });
  }
  std::shared_ptr<State> state_;
};

class RealTicker : public Ticker {
 public:
  explicit RealTicker(Duration d) : state_(std::make_shared<State>()) {
    state_->c = MakeChan<Time>(1);
    Reset(d);
  }
  // The callback holds the state and queues itself again, so without this Stop the ticks would go
  // on after the ticker is gone.
  ~RealTicker() override { Stop(); }
  Chan<Time> C() const override { return state_->c; }
  void Stop() override {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->stopped = true;
    if (state_->id) detail::CancelScheduled(state_->id);
    state_->id = 0;
  }
  void Reset(Duration d) override {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->id) detail::CancelScheduled(state_->id);
    state_->stopped = false;
    state_->period = std::max(d, Duration(1));
    // A callback of the earlier period that is already running sees the new gen and does not queue
    // itself, so only one chain of ticks goes on.
    ++state_->gen;
    Schedule(state_, std::chrono::steady_clock::now() + state_->period, state_->gen);
  }

 private:
  struct State {
    std::mutex mu;
    Chan<Time> c;
    uint64_t id = 0;
    uint64_t gen = 0;
    Duration period{1};
    bool stopped = false;
  };
  // Lock held.
  static void Schedule(const std::shared_ptr<State>& st, MonoTime when, uint64_t gen) {
    st->id = detail::ScheduleAt(when, [st, when, gen] {
      st->c.TrySend(std::chrono::system_clock::now());
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->stopped || st->gen != gen) return;
      // Counted from the due time, not from now, so small delays do not add up. With a period of
      // 10ms and a tick due at 100ms, running at 103ms gives 110ms; running at 125ms finds 110ms
      // past and gives 135ms.
      auto next = when + st->period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + st->period;  // drop missed ticks
      Schedule(st, next, gen);
    });
  }
  std::shared_ptr<State> state_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> NewTimer(Duration d) override { return std::make_unique<RealTimer>(d); }
  std::unique_ptr<Ticker> NewTicker(Duration d) override { return std::make_unique<RealTicker>(d); }
  Chan<Time> After(Duration d) override {
    auto c = MakeChan<Time>(1);
    // The id is not kept, so this entry cannot be cancelled and stays queued until d has passed.
    detail::ScheduleAt(std::chrono::steady_clock::now() + std::max(d, Duration(0)),
                       [c] { c.TrySend(std::chrono::system_clock::now()); });
    return c;
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* c = new SystemClock();
  return *c;
}

// ---- FakeClock ----

struct FakeClock::Entry {
  // Given anew by AddLocked, so a timer that is reset goes behind others due at the same instant.
  uint64_t id;
  Time when;
  Duration period{0};  // > 0 for tickers
  Chan<Time> c;
};

class FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* clock, Duration d) : clock_(clock) {
    entry_ = std::make_shared<FakeClock::Entry>();
    entry_->c = MakeChan<Time>(1);
    Reset(d);
  }
  Chan<Time> C() const override { return entry_->c; }
  bool Stop() override {
    std::lock_guard<std::mutex> lk(clock_->mu_);
    return clock_->RemoveLocked(entry_);
  }
  bool Reset(Duration d) override {
    std::unique_lock<std::mutex> lk(clock_->mu_);
    // Taken out before it is added again: a second copy in the list would survive RemoveLocked,
    // which erases one.
    bool pending = clock_->RemoveLocked(entry_);
    entry_->when = clock_->now_ + d;
    if (d <= Duration(0)) {
      // Now() locks the same mutex. An entry fired here never joins the list, so Waiters does not
      // count it.
      lk.unlock();
      entry_->c.TrySend(clock_->Now());
      return pending;
    }
    clock_->AddLocked(entry_);
    return pending;
  }

 private:
  FakeClock* clock_;
  std::shared_ptr<FakeClock::Entry> entry_;
};

class FakeTicker : public Ticker {
 public:
  FakeTicker(FakeClock* clock, Duration d) : clock_(clock) {
    entry_ = std::make_shared<FakeClock::Entry>();
    entry_->c = MakeChan<Time>(1);
    Reset(d);
  }
  // Uses the clock, which must therefore outlive the ticker.
  ~FakeTicker() override { Stop(); }
  Chan<Time> C() const override { return entry_->c; }
  void Stop() override {
    std::lock_guard<std::mutex> lk(clock_->mu_);
    clock_->RemoveLocked(entry_);
  }
  void Reset(Duration d) override {
    std::lock_guard<std::mutex> lk(clock_->mu_);
    clock_->RemoveLocked(entry_);
    entry_->period = std::max(d, Duration(1));
    entry_->when = clock_->now_ + entry_->period;
    clock_->AddLocked(entry_);
  }

 private:
  FakeClock* clock_;
  std::shared_ptr<FakeClock::Entry> entry_;
};

FakeClock::FakeClock(Time start) : now_(start) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) { return std::make_unique<FakeTimer>(this, d); }
std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) { return std::make_unique<FakeTicker>(this, d); }

void FakeClock::AddLocked(std::shared_ptr<Entry> e) {
  e->id = next_id_++;
  entries_.push_back(std::move(e));
  // Wakes BlockUntilWaiters. Removal needs no wake, since a shorter list cannot meet its
  // condition.
  cv_.notify_all();
}

bool FakeClock::RemoveLocked(const std::shared_ptr<Entry>& e) {
  auto it = std::find(entries_.begin(), entries_.end(), e);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Fires one entry per pass and searches again, since the list may change while the lock is
// released. A 1s ticker advanced by 5s fires five times, with now_ stepping through each due time.
void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  Time target = now_ + d;
  for (;;) {
    // The earliest due entry, ties in creation order.
    std::shared_ptr<Entry> next;
    for (auto& e : entries_)
      if (e->when <= target && (!next || e->when < next->when || (e->when == next->when && e->id < next->id)))
        next = e;
    if (!next) break;
    now_ = std::max(now_, next->when);
    if (next->period > Duration(0)) {
      // Stays in the list with a later due time, so the same call may pick it again.
      next->when += next->period;
    } else {
      RemoveLocked(next);
    }
    // Copied under the lock, as another thread may move now_ once it is released.
    Time fired = now_;
    auto c = next->c;
    lk.unlock();
    c.TrySend(fired);
    lk.lock();
  }
  // Time never goes back: a negative d leaves now_ as it was.
  now_ = std::max(now_, target);
}

size_t FakeClock::Waiters() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

bool FakeClock::BlockUntilWaiters(size_t n, Duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // False when the timeout passes first; n = 0 returns true at once.
  return cv_.wait_for(lk, timeout, [&] { return entries_.size() >= n; });
}

}  // namespace base
