#include "base/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

TEST(Task, DoneClosesWhenTheFunctionReturns) {
  auto gate = MakeChan<int>();
  Task t = Go([&] { (void)gate.Recv(); });
  EXPECT_EQ(Select(OnRecv(t.Done()), Default()), 1);
  ASSERT_FALSE(gate.Send(1));
  t.Wait();
  EXPECT_TRUE(t.Done().Closed());
}

TEST(Task, CrashGuardSeesEscapingFailure) {
  auto seen = MakeChan<std::string>(1);
  SetCrashGuard([&](std::exception_ptr p, const std::string& name) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      (void)seen.TrySend(name + ": " + e.what());
    }
  });
  Go([] { throw std::runtime_error("boom"); }, "worker").Wait();
  SetCrashGuard(nullptr);
  EXPECT_EQ(seen.Recv(), std::optional<std::string>("worker: boom"));
}

TEST(TaskDeathTest, DefaultGuardEndsTheProcess) {
  EXPECT_DEATH(Go([] { throw std::runtime_error("boom"); }, "w").Wait(), "task w failed: boom");
}

}  // namespace
}  // namespace base
