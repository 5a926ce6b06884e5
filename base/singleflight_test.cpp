/*
 * Exercises Memoizer and SingleFlight with real tasks, checking how many times a loader runs and
 * what its callers receive. Race starts many calls for one key, and a loader that blocks until the
 * others wait forces them to overlap without relying on timing. The remaining tests cover
 * independent keys, expiry on a fake clock, and loaders that throw. Loaders capture test locals by
 * reference, so tasks are joined before those locals go away.
 */
#include "base/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/task.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr int kCallers = 16;

// Starts kCallers tasks that memoize key with loader; returns their results.
std::vector<Result<int>> Race(Memoizer<int>& memo, const std::string& key,
                              const std::function<Result<int>()>& loader) {
  // Each task fills only its own slot, so the slots need no lock; the optional lets a slot exist
  // before its result does.
  std::vector<std::optional<Result<int>>> got(kCallers);
  WaitGroup wg;
  for (int i = 0; i < kCallers; ++i)
    wg.Go([&, i] { got[i].emplace(memo.Memoize(key, loader)); });
  // Orders all writes to got before the reads below, and keeps got and loader alive while tasks
  // use them.
  wg.Wait();
  std::vector<Result<int>> out;
  for (auto& g : got) out.push_back(std::move(*g));
  return out;
}

TEST(MemoizerTest, LoadsOnceForConcurrentCallers) {
  Memoizer<int> memo;
  std::atomic<int> loads{0};
  auto results = Race(memo, "k", [&]() -> Result<int> {
    ++loads;
    // Hold the load until every other caller waits on it.
    EXPECT_TRUE(memo.BlockUntilWaiters("k", kCallers - 1));
    return 42;
  });
  EXPECT_EQ(loads.load(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 42);
  }
  // Cached from now on.
  auto again = memo.Memoize("k", [&]() -> Result<int> {
    // Must not run: a second load would make the count 2 and the value 0 instead of 42.
    ++loads;
    return 0;
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 42);
  EXPECT_EQ(loads.load(), 1);
}

TEST(MemoizerTest, ErrorGoesToEveryWaiterAndIsNotCached) {
  Memoizer<int> memo;
  Error boom = New("boom");
  std::atomic<int> loads{0};
  auto results = Race(memo, "k", [&]() -> Result<int> {
    ++loads;
    EXPECT_TRUE(memo.BlockUntilWaiters("k", kCallers - 1));
    return boom;
  });
  EXPECT_EQ(loads.load(), 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), boom));
  }
  auto next = memo.Memoize("k", [&]() -> Result<int> {
    ++loads;
    return 7;
  });
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 7);
  // One load failed for the whole group and one succeeded here; a cached error would have left the
  // count at 1.
  EXPECT_EQ(loads.load(), 2);
}

TEST(MemoizerTest, DifferentKeysLoadIndependently) {
  Memoizer<int> memo;
  auto b_loaded = MakeChan<Unit>();
  // a's load waits for b's: a single lock over all keys would deadlock.
  Task a = Go([&] {
    auto r = memo.Memoize("a", [&]() -> Result<int> {
      bool ok = false;
      Select(OnRecv(b_loaded, [&] { ok = true; }), OnRecv(RealClock().After(seconds(20))));
      EXPECT_TRUE(ok) << "b's load never ran while a's was under way";
      return 1;
    });
    EXPECT_TRUE(r.ok());
  });
  auto b = memo.Memoize("b", [&]() -> Result<int> {
    // A closed channel stays ready to receive, so it does not matter which of the two loads starts
    // first.
    b_loaded.Close().Ignore();
    return 2;
  });
  a.Wait();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 2);
}

TEST(MemoizerTest, ExpiredValueIsLoadedAgain) {
  FakeClock clock;
  Memoizer<int> memo(hours(1), clock);
  int loads = 0;
  // Returns 1, 2, 3 on successive runs, so the value shows which load produced it.
  auto loader = [&]() -> Result<int> { return ++loads; };
  EXPECT_EQ(*memo.Memoize("k", loader), 1);
  clock.Advance(hours(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(*memo.Memoize("k", loader), 1);
  // The age is now exactly one hour, which already counts as expired; one nanosecond earlier the
  // value 1 was still served.
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(*memo.Memoize("k", loader), 2);
  memo.cache().Delete("k");
  EXPECT_EQ(*memo.Memoize("k", loader), 3);
}

TEST(SingleFlightTest, ThrowingLoaderLeavesNoRunBehind) {
  SingleFlight<int> flight;
  EXPECT_THROW((void)flight.Do("k", []() -> Result<int> { throw std::runtime_error("x"); }), std::runtime_error);
  auto r = flight.Do("k", []() -> Result<int> { return 5; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
}

TEST(SingleFlightTest, WaitersOfAThrowingLoaderGetAnError) {
  SingleFlight<int> flight;
  std::optional<Result<int>> waiter;
  auto started = MakeChan<Unit>();
  Task first = Go([&] {
    try {
      (void)flight.Do("k", [&]() -> Result<int> {
        // Closed from inside the loader, so the run for "k" is under way before the main thread
        // calls Do and joins it.
        started.Close().Ignore();
        EXPECT_TRUE(flight.BlockUntilWaiters("k", 1));
        throw std::runtime_error("x");
      });
    } catch (const std::runtime_error&) {
    }
  });
  (void)started.Recv();
  waiter.emplace(flight.Do("k", []() -> Result<int> { return 1; }));
  // The task uses flight and started by reference, so it must end before they are destroyed.
  first.Wait();
  ASSERT_FALSE(waiter->ok());
  EXPECT_EQ(waiter->error().Message(), "load of \"k\" failed with an exception");
}

}  // namespace
}  // namespace base
