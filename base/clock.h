// Time for everything that waits: a Clock gives the current time, one-shot
// timers and tickers. Production code takes a Clock& (RealClock() by
// default) so tests can swap in a FakeClock and move time by hand.
//
//   base::Clock& clock = base::RealClock();
//   base::Select(base::OnRecv(clock.After(5s)), base::OnDone(ctx));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

// A one-shot timer; C() receives the time it fired (buffered, one value).
class Timer {
 public:
  virtual ~Timer() = default;
  virtual Chan<Time> C() const = 0;
  // Stops the timer; false when it had already fired or been stopped.
  virtual bool Stop() = 0;
  // Re-arms the timer for d from now; returns whether it was still pending.
  virtual bool Reset(Duration d) = 0;
};

// A repeating timer; a slow receiver misses ticks rather than queueing them.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Chan<Time> C() const = 0;
  virtual void Stop() = 0;
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // A channel that receives the time once d has passed. d <= 0 fires at once.
  virtual Chan<Time> After(Duration d);
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // Precondition: d > 0 (a zero or negative period is clamped to 1ns).
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
  Duration Since(Time t) { return Now() - t; }
};

// The system clock, with timers on one shared scheduler task.
Clock& RealClock();

// A clock that moves only when told to; timers fire during Advance/Set.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  Time Now() override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration d) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);
  // Number of timers and tickers currently waiting.
  size_t Waiters();
  // Waits (in real time, at most timeout) until at least n timers wait.
  // Tests use it to know that the code under test has reached its wait.
  bool BlockUntilWaiters(size_t n, Duration timeout = std::chrono::seconds(10));

  struct Entry;

 private:
  friend class FakeTimer;
  friend class FakeTicker;
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
  void AddLocked(std::shared_ptr<Entry> e);
  bool RemoveLocked(const std::shared_ptr<Entry>& e);
};

namespace detail {
// The process-wide scheduler behind RealClock and context deadlines.
// Callbacks run on the scheduler's own task and must be quick.
uint64_t ScheduleAt(MonoTime when, std::function<void()> fn);
// True when the callback was removed before it ran.
bool CancelScheduled(uint64_t id);
}  // namespace detail

}  // namespace base
