// Built as a release build would be, so the checks below hold there too.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "base/check.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

// A type of this file only, so the Result members below are the ones
// compiled here, under NDEBUG.
struct ReleaseValue {
  int n = 0;
};

TEST(CheckDeathTest, ResultValueOnAnErrorEndsTheProgramInARelease) {
  Result<ReleaseValue> r = New("disk gone");
  EXPECT_DEATH((void)r.value(), "fatal: base::Result::value\\(\\) called on an error: disk gone");
  EXPECT_DEATH((void)r->n, "disk gone");
  EXPECT_DEATH((void)std::move(r).value(), "disk gone");
}

TEST(CheckDeathTest, CheckAndFatalEndTheProgramWithTheirMessage) {
  int n = 3;
  EXPECT_DEATH(QV_CHECK(n < 2), "check failed: n < 2 \\(.*check_test.cpp:[0-9]+\\)");
  EXPECT_DEATH(Fatal("table {} broken", "codes"), "fatal: table codes broken");
  QV_CHECK(n == 3);
}

// As<T> on a temporary Error would point into a node freed at the end of
// the statement: it does not compile.
template <typename T>
concept AsOnTemporaryCompiles = requires { As<T>(Error()); };
static_assert(!AsOnTemporaryCompiles<ErrorNode>);

}  // namespace
}  // namespace base
