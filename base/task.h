// Tasks: every long-lived piece of work runs on a task of its own, started
// with Go() under the process's crash guard. Tasks run on reused threads: a
// thread whose task has ended parks for a while and takes the next task, so
// starting a task costs a hand-over, not a thread, at steady state.
//
//   base::Task t = base::Go([=] { serve(ctx); });
//   t.Wait();                 // or select on t.Done()
//
//   auto t = base::TryGo([=] { serve(conn); });   // when failing to start
//   if (!t) { conn->Close().Ignore(); log(t.error()); }  // must not end the process
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/result.h"

namespace base {

// Called with the failure that escaped a task's function (an exception).
// The default prints it and aborts; the agent installs its own guard that
// logs the failure and then ends the process.
using CrashGuard = std::function<void(std::exception_ptr, const std::string& task)>;
void SetCrashGuard(CrashGuard guard);
// Runs the installed guard (for code that catches failures itself).
void RunCrashGuard(std::exception_ptr failure, const std::string& task);

// A handle on a started task. Dropping it does not stop the task. Any
// number of tasks may wait on one handle at once.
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

// A task could not start: no thread could be made, or the limit of
// SetTaskLimit is reached. TryGo's error has this kind.
extern const Kind kTaskStart;

// Starts fn on a task, or fails with a kTaskStart error (fn is then dropped
// without running). A failure escaping fn goes to the crash guard.
[[nodiscard]] Result<Task> TryGo(std::function<void()> fn, std::string name = "");
// As TryGo for callers that cannot go on without the task: a failure to
// start goes to the crash guard, which ends the process by default.
Task Go(std::function<void()> fn, std::string name = "");

// The most tasks that may run at once (0: no limit, the default). Tests use
// a small limit to see how code copes with tasks that cannot start. Returns
// the previous limit.
size_t SetTaskLimit(size_t n);
// Tasks running now (parked threads not counted).
size_t RunningTasks();

// Waits for a group of tasks, as Go's sync.WaitGroup. Any task may call
// any member at once.
class WaitGroup {
 public:
  void Add(int n = 1);
  void DoneOne();
  void Wait();
  // Starts fn as a task counted by the group.
  void Go(std::function<void()> fn, std::string name = "");

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
