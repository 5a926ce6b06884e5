// Internal to base/: starting a task that goes on with work begun earlier.
#pragma once

#include <functional>
#include <string>

#include "base/task.h"

namespace base::detail {

// As TryGo for work that continues what a task already started and left
// waiting without one (a kept connection's next request): SetTaskLimit
// bounds new work only, so this fails only when no thread can be made.
[[nodiscard]] Result<Task> TryGoResumed(std::function<void()> fn, std::string name = "");

}  // namespace base::detail
