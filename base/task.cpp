#include "base/task.h"
#include "base/task_internal.h"

#include <algorithm>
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

}  // namespace

Result<Task> TryGo(std::function<void()> fn, std::string name) {
  return TheWorkers().Start(std::move(fn), std::move(name));
}

namespace detail {
Result<Task> TryGoResumed(std::function<void()> fn, std::string name) {
  return TheWorkers().Start(std::move(fn), std::move(name), /*limited=*/false);
}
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

size_t RunningTasks() { return TheWorkers().Running(); }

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
