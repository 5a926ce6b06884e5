// Internal to base/: starting a task that goes on with work begun earlier.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/task.h"

namespace base::detail {

// As TryGo for work that continues what a task already started and left
// waiting without one (a kept connection's next request): SetTaskLimit
// bounds new work only, so this fails only when no thread can be made.
[[nodiscard]] Result<Task> TryGoResumed(std::function<void()> fn, std::string name = "");

// Runs fn on the serving pool: a fixed set of threads (ServingThreads())
// for work that is short as a rule, a server connection's request. While
// every one of them is busy, fn waits in a queue, first in first out, so a
// burst of calls costs no thread. Work that holds its thread (a followed
// log, an upgraded connection) does not count against the set: a thread is
// added for each piece that runs past 50 ms while no work ends at all, or
// past 1 s whatever the rest does. fn counts as a running task
// (RunningTasks) from here to its end. limited: SetTaskLimit applies (new
// work). Fails only when no thread can be made and none serves the pool.
[[nodiscard]] Error Post(std::function<void()> fn, const char* name, bool limited);
// Whether posted work waits for a thread now: a worker holding on to a
// quiet connection lets it go.
bool PostWaiting();
// The threads of the serving pool now.
size_t PostThreads();
// The pool's fixed size on this machine.
size_t ServingThreads();
// How long work runs before it counts as holding its thread (both bounds
// above); returns the last long one. For tests that must not see short
// work taken for long on a loaded machine.
Duration SetLongWork(Duration d);

}  // namespace base::detail
