#include "base/task.h"
#include "base/task_internal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "base/clock.h"

namespace base {

namespace {

std::mutex& GuardMutex() {
  static std::mutex m;
  return m;
}

CrashGuard& Guard() {
  static CrashGuard g;
  return g;
}

void DefaultGuard(std::exception_ptr failure, const std::string& task) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  Fatal("task {} failed: {}", task, what);
}

}  // namespace

void SetCrashGuard(CrashGuard guard) {
  std::lock_guard<std::mutex> lk(GuardMutex());
  Guard() = std::move(guard);
}

void RunCrashGuard(std::exception_ptr failure, const std::string& task) {
  CrashGuard g;
  {
    std::lock_guard<std::mutex> lk(GuardMutex());
    g = Guard();
  }
  if (g) g(failure, task);
  else DefaultGuard(failure, task);
}

const Kind kTaskStart{"task could not start"};

namespace {

// Threads whose task has ended park here and take the next task. A parked
// thread that gets no work for kParkTime ends, so a burst leaves no lasting
// crowd of threads.
constexpr auto kParkTime = std::chrono::seconds(30);
constexpr size_t kMaxParked = 256;

struct Job {
  std::function<void()> fn;
  std::string name;
  Chan<Unit> done;
};

// One parked thread, on the pool's stack while it waits.
struct Parked {
  std::condition_variable cv;
  std::optional<Job> job;  // handed over by Start; guarded by the pool's mu
};

class Workers {
 public:
  Result<Task> Start(std::function<void()> fn, std::string name, bool limited = true) {
    auto done = MakeChan<Unit>();
    std::unique_lock<std::mutex> lk(mu_);
    if (limited && limit_ > 0 && running_ >= limit_)
      return New(kTaskStart, fmt::format("start task {}: limit of {} tasks reached", name, limit_));
    ++running_;
    if (!parked_.empty()) {
      Parked* p = parked_.back();
      parked_.pop_back();
      p->job.emplace(Job{std::move(fn), std::move(name), done});
      p->cv.notify_one();
      return Task(done);
    }
    lk.unlock();
    std::string label = name;  // the job's own copy moves into the thread
    Job job{std::move(fn), std::move(name), done};
    try {
      std::thread([this, job = std::move(job)]() mutable { Loop(std::move(job)); }).detach();
    } catch (const std::exception& e) {
      lk.lock();
      --running_;
      return New(kTaskStart, fmt::format("start task {}: {}", label, e.what()));
    }
    return Task(done);
  }

  size_t SetLimit(size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(limit_, n);
  }

  size_t Running() {
    std::lock_guard<std::mutex> lk(mu_);
    return running_;
  }

  size_t Limit() {
    std::lock_guard<std::mutex> lk(mu_);
    return limit_;
  }

 private:
  void Loop(Job job) {
    for (;;) {
      Run(job);
      std::unique_lock<std::mutex> lk(mu_);
      --running_;
      if (parked_.size() >= kMaxParked) return;
      Parked me;
      parked_.push_back(&me);
      bool got = me.cv.wait_for(lk, kParkTime, [&] { return me.job.has_value(); });
      if (!got) {
        parked_.erase(std::find(parked_.begin(), parked_.end(), &me));
        return;
      }
      job = std::move(*me.job);
    }
  }

  static void Run(Job& job) {
    try {
      job.fn();
    } catch (...) {
      RunCrashGuard(std::current_exception(), job.name);
    }
    job.fn = nullptr;  // release captures before announcing the end
    job.done.Close().Ignore();
    job.done = Chan<Unit>();
  }

  std::mutex mu_;  // guards running_, limit_ and parked_
  size_t running_ = 0;
  size_t limit_ = 0;
  std::vector<Parked*> parked_;
};

Workers& TheWorkers() {
  // Leaked on purpose: detached threads use it until the process ends.
  static Workers* w = new Workers();
  return *w;
}

// The serving pool (detail::Post). Its threads take posted work in order.
// While work waits and every thread is busy, a check every kStarveCheck
// adds threads past the fixed set for work that holds its thread: for each
// piece running longer than kStuckWork when no work at all ended since the
// last check (every thread is held), or longer than kLongWork whatever the
// rest does (long calls keep the set from serving). Calls that are merely
// slow under a burst end one after another, so they add none.
constexpr auto kStuckWork = std::chrono::milliseconds(50);
constexpr auto kLongWork = std::chrono::seconds(1);
std::atomic<Duration::rep> stuck_work{std::chrono::duration_cast<Duration>(kStuckWork).count()};
std::atomic<Duration::rep> long_work{std::chrono::duration_cast<Duration>(kLongWork).count()};
constexpr auto kStarveCheck = std::chrono::milliseconds(10);

class ServingPool {
 public:
  explicit ServingPool(size_t size) : size_(size) {}

  Error Post(std::function<void()> fn, const char* name) {
    std::unique_lock<std::mutex> lk(mu_);
    queue_.push_back(PostJob{std::move(fn), name});
    ++pending_;
    // Past the fixed set, only the check adds threads.
    bool spawn = queue_.size() > idle_ && threads_ < size_;
    if (idle_ > 0) cv_.notify_one();
    waiting_.store(queue_.size() > idle_, std::memory_order_relaxed);
    if (spawn) {
      ++threads_;
      lk.unlock();
      if (Error err = Spawn()) {
        lk.lock();
        --threads_;
        if (threads_ == 0) {
          // Nobody will take it: the caller deals with it.
          queue_.pop_back();
          --pending_;
          return err;
        }
      }
      return Error();
    }
    bool check = waiting_.load(std::memory_order_relaxed) && !check_scheduled_;
    if (check) {
      check_scheduled_ = true;
      seen_ = completed_;
    }
    lk.unlock();
    if (check) ScheduleCheck();
    return Error();
  }

  bool Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  size_t Pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return pending_;
  }

  size_t Threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

  size_t size() const { return size_; }

 private:
  struct PostJob {
    std::function<void()> fn;
    const char* name;
  };
  struct Slot {
    MonoTime started{};
    bool busy = false;
  };

  Error Spawn() {
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::exception& e) {
      return New(kTaskStart, fmt::format("start a serving thread: {}", e.what()));
    }
    return Error();
  }

  void Loop() {
    Slot me;
    std::unique_lock<std::mutex> lk(mu_);
    slots_.push_back(&me);
    for (;;) {
      if (!queue_.empty()) {
        PostJob job = std::move(queue_.front());
        queue_.pop_front();
        waiting_.store(queue_.size() > idle_, std::memory_order_relaxed);
        me.busy = true;
        me.started = std::chrono::steady_clock::now();
        lk.unlock();
        try {
          job.fn();
        } catch (...) {
          RunCrashGuard(std::current_exception(), job.name);
        }
        job.fn = nullptr;
        lk.lock();
        me.busy = false;
        --pending_;
        ++completed_;
        continue;
      }
      // Threads added for long work leave once it is done.
      if (threads_ > size_) break;
      ++idle_;
      waiting_.store(queue_.size() > idle_, std::memory_order_relaxed);
      bool got = cv_.wait_for(lk, kParkTime, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) break;
    }
    --threads_;
    slots_.erase(std::find(slots_.begin(), slots_.end(), &me));
  }

  void ScheduleCheck() {
    base::detail::ScheduleAt(std::chrono::steady_clock::now() + kStarveCheck, [this] { Check(); });
  }

  // Runs on the timer task.
  void Check() {
    size_t add = 0;
    bool again;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const bool stuck = completed_ == seen_;
      seen_ = completed_;
      MonoTime now = std::chrono::steady_clock::now();
      MonoTime cutoff = now - Duration((stuck ? stuck_work : long_work).load(std::memory_order_relaxed));
      size_t long_busy = 0;
      for (const Slot* s : slots_)
        if (s->busy && s->started < cutoff) ++long_busy;
      size_t want = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
      size_t allowed = size_ + long_busy;
      if (want > 0 && threads_ < allowed) add = std::min(want, allowed - threads_);
      threads_ += add;
      // Work still waiting with no thread to add: checked again while that
      // lasts, and no longer (a long call alone wakes nothing).
      again = want > add;
      check_scheduled_ = again;
    }
    for (size_t i = 0; i < add; ++i) {
      if (Spawn()) {
        std::lock_guard<std::mutex> lk(mu_);
        --threads_;
      }
    }
    if (again) ScheduleCheck();
  }

  const size_t size_;
  std::mutex mu_;  // guards everything below but waiting_
  std::condition_variable cv_;
  std::deque<PostJob> queue_;
  size_t pending_ = 0;    // queued and running
  size_t threads_ = 0;    // alive
  size_t idle_ = 0;       // waiting for work
  uint64_t completed_ = 0;
  uint64_t seen_ = 0;     // completed_ at the last check
  bool check_scheduled_ = false;
  std::vector<Slot*> slots_;
  std::atomic<bool> waiting_{false};
};

size_t ServingSize() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(16, 4 * cores);
}

ServingPool& ThePool() {
  // Leaked on purpose, as the workers.
  static ServingPool* p = new ServingPool(ServingSize());
  return *p;
}

}  // namespace

Result<Task> TryGo(std::function<void()> fn, std::string name) {
  return TheWorkers().Start(std::move(fn), std::move(name));
}

namespace detail {
Result<Task> TryGoResumed(std::function<void()> fn, std::string name) {
  return TheWorkers().Start(std::move(fn), std::move(name), /*limited=*/false);
}

Error Post(std::function<void()> fn, const char* name, bool limited) {
  if (limited) {
    size_t limit = TheWorkers().Limit();
    if (limit > 0 && TheWorkers().Running() + ThePool().Pending() >= limit)
      return New(kTaskStart, fmt::format("start task {}: limit of {} tasks reached", name, limit));
  }
  return ThePool().Post(std::move(fn), name);
}

bool PostWaiting() { return ThePool().Waiting(); }

Duration SetLongWork(Duration d) {
  stuck_work.store(d.count());
  return Duration(long_work.exchange(d.count()));
}

size_t PostThreads() { return ThePool().Threads(); }

size_t ServingThreads() { return ThePool().size(); }
}  // namespace detail

Task Go(std::function<void()> fn, std::string name) {
  auto t = TryGo(std::move(fn), name);
  if (!t) {
    RunCrashGuard(std::make_exception_ptr(std::runtime_error(t.error().Message())), name);
    return Task();
  }
  return *t;
}

size_t SetTaskLimit(size_t n) { return TheWorkers().SetLimit(n); }

size_t RunningTasks() { return TheWorkers().Running() + ThePool().Pending(); }

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::DoneOne() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

void WaitGroup::Go(std::function<void()> fn, std::string name) {
  Add(1);
  base::Go(
      [this, fn = std::move(fn)] {
        struct Done {
          WaitGroup* wg;
          ~Done() { wg->DoneOne(); }
        } d{this};
        fn();
      },
      std::move(name));
}

}  // namespace base
