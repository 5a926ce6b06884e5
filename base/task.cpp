#include "base/task.h"

#include <cstdio>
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

Task Go(std::function<void()> fn, std::string name) {
  auto done = MakeChan<Unit>();
  std::thread([fn = std::move(fn), name = std::move(name), done]() mutable {
    try {
      fn();
    } catch (...) {
      RunCrashGuard(std::current_exception(), name);
    }
    fn = nullptr;  // release captures before announcing the end
    done.Close().Ignore();
  }).detach();
  return Task(done);
}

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
