#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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

TEST(Task, TryGoReportsATaskThatCannotStartAndDropsIt) {
  auto release = MakeChan<Unit>();
  auto holder = Go([&] { (void)release.Recv(); });
  size_t old = SetTaskLimit(RunningTasks());
  bool ran = false;
  auto t = TryGo([&] { ran = true; }, "extra");
  EXPECT_FALSE(t);
  EXPECT_TRUE(IsKind(t.error(), kTaskStart)) << t.error().Message();
  EXPECT_NE(t.error().Message().find("extra"), std::string::npos);
  // Room again once a task has ended.
  ASSERT_FALSE(release.Close());
  holder.Wait();
  Result<Task> again = Error(New("not tried"));
  for (int i = 0; i < 1000 && !again; ++i) {
    again = TryGo([&] { ran = true; }, "extra");
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SetTaskLimit(old);
  ASSERT_TRUE(again) << again.error().Message();
  again->Wait();
  EXPECT_TRUE(ran);
}

TEST(Task, ManyShortTasksAllRunAndEnd) {
  // Tasks hand over to parked threads; none is lost on the way.
  std::atomic<int> ran{0};
  WaitGroup wg;
  for (int i = 0; i < 2000; ++i) wg.Go([&] { ++ran; });
  wg.Wait();
  EXPECT_EQ(ran.load(), 2000);
}

TEST(TaskDeathTest, DefaultGuardEndsTheProcess) {
  EXPECT_DEATH(Go([] { throw std::runtime_error("boom"); }, "w").Wait(), "task w failed: boom");
}

}  // namespace
}  // namespace base
