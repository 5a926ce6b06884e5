// Waiting in tests for a condition that another task makes true: it is
// looked at every few milliseconds until it holds or the limit has passed.
//
//   ASSERT_TRUE(testing::support::Eventually([&] { return seen.size() == 3; }, 20s));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace testing::support {

// Whether cond held within limit; cond is looked at once more at the end.
inline bool Eventually(const std::function<bool()>& cond, base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testing::support
