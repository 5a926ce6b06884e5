// Tasks: every long-lived piece of work runs on a task of its own, started
// with Go() under the process's crash guard.
//
//   base::Task t = base::Go([=] { serve(ctx); });
//   t.Wait();                 // or select on t.Done()
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"

namespace base {

// Called with the failure that escaped a task's function (an exception).
// The default prints it and aborts; the agent installs its own guard that
// logs the failure and then ends the process.
using CrashGuard = std::function<void(std::exception_ptr, const std::string& task)>;
void SetCrashGuard(CrashGuard guard);
// Runs the installed guard (for code that catches failures itself).
void RunCrashGuard(std::exception_ptr failure, const std::string& task);

// A handle on a started task. Dropping it does not stop the task.
class Task {
 public:
  Task() = default;
  // Closed when the task's function has returned.
  Chan<Unit> Done() const { return done_; }
  void Wait() const {
    if (!done_.is_nil()) (void)done_.Recv();
  }
  explicit Task(Chan<Unit> done) : done_(std::move(done)) {}

 private:
  Chan<Unit> done_;
};

// Starts fn on a new task. A failure escaping fn goes to the crash guard.
Task Go(std::function<void()> fn, std::string name = "");

// Waits for a group of tasks, as Go's sync.WaitGroup.
class WaitGroup {
 public:
  void Add(int n = 1);
  void DoneOne();
  void Wait();
  // Starts fn as a task counted by the group.
  void Go(std::function<void()> fn, std::string name = "");

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
