#include "vmbinding/kvm.h"

#include <chrono>

#include <gtest/gtest.h>

namespace vz::fw {
namespace {

// Whatever the host, the probe answers within its bound, once, and a "no"
// says why (it goes to the log).
TEST(KVMProbe, AnswersInBoundedTimeOnceAndSaysWhyNot) {
  auto start = std::chrono::steady_clock::now();
  const KVMVerdict& first = ProbeKVM();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  if (!first.usable) EXPECT_FALSE(first.reason.empty());
  EXPECT_EQ(&ProbeKVM(), &first);
}

}  // namespace
}  // namespace vz::fw
