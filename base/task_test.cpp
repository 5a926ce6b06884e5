#include "base/task.h"
#include "base/task_internal.h"
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

namespace base {
namespace {

// Waits until cond holds, for at most limit.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A burst of short work far larger than the serving pool queues for it: no
// more threads than the pool's size ever serve it, and all of it runs.
TEST(ServingPool, ABurstOfShortWorkRunsOnTheFixedSet) {
  // However slow the machine, nothing here is long work.
  Duration old = detail::SetLongWork(std::chrono::minutes(5));
  const size_t size = detail::ServingThreads();
  const int burst = static_cast<int>(size) * 10;
  std::atomic<int> done{0}, running{0}, most{0};
  for (int i = 0; i < burst; ++i) {
    ASSERT_FALSE(detail::Post(
        [&] {
          int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --running;
          ++done;
        },
        "burst", false));
    EXPECT_LE(detail::PostThreads(), size);
  }
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return done.load() == burst; }));
  EXPECT_LE(static_cast<size_t>(most.load()), size);
  EXPECT_GT(most.load(), 1);  // it did run work side by side
  detail::SetLongWork(old);
}

// Work that blocks for long (a followed log) holds its thread, but never
// the work queued behind it: the pool adds a thread for it, and lets the
// extra ones go once the long work ends.
TEST(ServingPool, LongWorkDoesNotHoldUpTheQueue) {
  const size_t size = detail::ServingThreads();
  auto release = MakeChan<Unit>();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  std::atomic<int> blocked{0};
  for (size_t i = 0; i < size + 4; ++i)
    ASSERT_FALSE(detail::Post(
        [&, release, ctx] {
          ++blocked;
          Select(OnRecv(release), OnDone(ctx));
          --blocked;
        },
        "long", false));
  std::atomic<bool> short_done{false};
  ASSERT_FALSE(detail::Post([&] { short_done = true; }, "short", false));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return short_done.load(); }));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return blocked.load() == static_cast<int>(size) + 4; }));
  release.Close().Ignore();
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return blocked.load() == 0; }));
  // Threads past the fixed set leave when they find nothing to do.
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return detail::PostThreads() <= size; }))
      << detail::PostThreads() << " threads, the set is " << size;
  cancel();
}

TEST(ServingPool, PostedWorkCountsAsRunningAndHonoursTheLimit) {
  auto release = MakeChan<Unit>();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  size_t before = RunningTasks();
  ASSERT_FALSE(detail::Post([release, ctx] { Select(OnRecv(release), OnDone(ctx)); }, "held", true));
  EXPECT_EQ(RunningTasks(), before + 1);
  size_t old = SetTaskLimit(RunningTasks());
  Error refused = detail::Post([] {}, "new", true);
  EXPECT_TRUE(IsKind(refused, kTaskStart)) << refused.Message();
  // Work that continues earlier work is not new.
  std::atomic<bool> ran{false};
  EXPECT_FALSE(detail::Post([&] { ran = true; }, "resumed", false));
  SetTaskLimit(old);
  release.Close().Ignore();
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return ran.load() && RunningTasks() <= before; }));
  cancel();
}

}  // namespace
}  // namespace base
