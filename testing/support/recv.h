// Receiving in tests with a bound: a test that waits on a channel fails
// instead of hanging when the value never comes.
//
//   auto got = testing::support::RecvWithin(done);   // nullopt after 20 s
//   ASSERT_TRUE(got.has_value());
#pragma once

#include <chrono>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"

namespace testing::support {

// Generous: suites run beside many others on a loaded machine.
inline constexpr base::Duration kRecvWait = std::chrono::seconds(20);

// The next value of c (nullopt when c is closed) or nullopt once d has passed.
template <typename T>
std::optional<T> RecvWithin(const base::Chan<T>& c, base::Duration d = kRecvWait) {
  std::optional<T> out;
  base::Select(base::OnRecv(c, [&](std::optional<T> v) { out = std::move(v); }),
               base::OnRecv(base::RealClock().After(d)));
  return out;
}

}  // namespace testing::support
