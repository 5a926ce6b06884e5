/*
 * Exercises Cache against a FakeClock, so expiry is reached by advancing time by hand instead of
 * sleeping. Several tests share a Fixture whose callback logs evictions in order, which shows both
 * what counts as an eviction and when it happens. The later tests build their own cache because
 * they need a callback that re-enters it, a background cleanup task or real parallel use.
 */
#include "base/cache.h"

#include <gtest/gtest.h>

#include "base/task.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using Evictions = std::vector<std::pair<std::string, int>>;

struct Fixture {
  FakeClock clock;
  // Must follow clock: members are initialised in declaration order, and the cache is constructed
  // from it.
  Cache<int> cache{minutes(10), clock};
  Evictions evicted;
  Fixture() {
    // The callback holds this, so a Fixture must stay where it was built.
    cache.SetOnEvicted([this](const std::string& k, const int& v) { evicted.emplace_back(k, v); });
  }
};

TEST(CacheTest, EntriesExpireAfterTheirOwnTTL) {
  Fixture f;
  f.cache.Set("default", 1);
  f.cache.Set("short", 2, seconds(30));
  f.cache.Set("never", 3, kNoExpiry);
  struct Step {
    Duration advance;
    std::optional<int> def, shrt, never;
  };
  // Advances add up to 0, 29, 30, 570 and 600 seconds, so "short" and "default" are each checked
  // at their exact deadline, where an entry already counts as expired.
  const Step steps[] = {
      {Duration(0), 1, 2, 3},
      {seconds(29), 1, 2, 3},
      {seconds(1), 1, std::nullopt, 3},
      {minutes(9), 1, std::nullopt, 3},
      {seconds(30), std::nullopt, std::nullopt, 3},
      {hours(1000), std::nullopt, std::nullopt, 3},
  };
  for (const auto& s : steps) {
    f.clock.Advance(s.advance);
    EXPECT_EQ(f.cache.Get("default"), s.def);
    EXPECT_EQ(f.cache.Get("short"), s.shrt);
    EXPECT_EQ(f.cache.Get("never"), s.never);
  }
  // Each expired entry was evicted once, when Get found it.
  EXPECT_EQ(f.evicted, (Evictions{{"short", 2}, {"default", 1}}));
}

TEST(CacheTest, SetReplacesWithoutEvictingAndRestartsTheExpiry) {
  Fixture f;
  f.cache.Set("k", 1, seconds(10));
  f.clock.Advance(seconds(8));
  // Moves the deadline from 10s to 18s; the read at 16s would miss if the first expiry still
  // applied.
  f.cache.Set("k", 2, seconds(10));
  f.clock.Advance(seconds(8));
  EXPECT_EQ(f.cache.Get("k"), 2);
  EXPECT_TRUE(f.evicted.empty());
}

TEST(CacheTest, DeleteEvictsAndReportsWhetherThereWasAnEntry) {
  Fixture f;
  f.cache.Set("k", 7);
  EXPECT_TRUE(f.cache.Delete("k"));
  EXPECT_FALSE(f.cache.Delete("k"));
  EXPECT_EQ(f.cache.Get("k"), std::nullopt);
  EXPECT_EQ(f.evicted, (Evictions{{"k", 7}}));
}

TEST(CacheTest, DeleteExpiredRemovesOnlyExpiredEntries) {
  Fixture f;
  f.cache.Set("a", 1, seconds(1));
  f.cache.Set("b", 2, seconds(5));
  f.cache.Set("c", 3);
  f.clock.Advance(seconds(5));
  f.cache.DeleteExpired();
  EXPECT_EQ(f.evicted, (Evictions{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(f.cache.Size(), 1u);
  EXPECT_EQ(f.cache.Items(), (std::map<std::string, int>{{"c", 3}}));
}

TEST(CacheTest, ItemsIsASnapshotWithoutExpiredEntries) {
  Fixture f;
  f.cache.Set("a", 1);
  f.cache.Set("b", 2, seconds(1));
  f.clock.Advance(seconds(1));
  auto items = f.cache.Items();
  f.cache.Set("c", 3);
  EXPECT_EQ(items, (std::map<std::string, int>{{"a", 1}}));
}

TEST(CacheTest, EvictionCallbackMayUseTheCache) {
  FakeClock clock;
  Cache<int> cache(seconds(1), clock);
  cache.SetOnEvicted([&](const std::string& k, const int& v) {
    // Without this guard, evicting "again" would insert it anew.
    if (k != "again") cache.Set("again", v);
  });
  cache.Set("k", 5);
  clock.Advance(seconds(1));
  cache.DeleteExpired();  // would deadlock if the callback ran under the lock
  EXPECT_EQ(cache.Get("again"), 5);
}

TEST(CacheTest, RunCleanupRemovesExpiredEntriesEachInterval) {
  FakeClock clock;
  Cache<int> cache(seconds(1), clock);
  auto evicted = MakeChan<std::string>(4);
  cache.SetOnEvicted([&](const std::string& k, const int&) { evicted.Send(k).Ignore(); });
  auto [ctx, cancel] = WithCancel(Background());
  Error done;
  Task t = Go([&, ctx = ctx] { done = cache.RunCleanup(ctx, seconds(10)); });
  cache.Set("k", 1);
  // The cleanup task must be waiting on the clock before time moves; otherwise its interval could
  // start after the advance and Recv would block.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(10));
  EXPECT_EQ(evicted.Recv(), "k");
  cancel();
  // The task writes done and uses locals by reference, so it must finish before done is read.
  t.Wait();
  EXPECT_TRUE(Is(done, ErrCanceled()));
}

TEST(CacheTest, ConcurrentUseIsSafe) {
  Cache<int> cache;
  WaitGroup wg;
  for (int w = 0; w < 8; ++w) {
    wg.Go([&, w] {
      for (int i = 0; i < 500; ++i) {
        // Only 17 keys for 8 tasks, so they keep colliding on the same entries.
        std::string k = std::to_string(i % 17);
        cache.Set(k, w * 1000 + i);
        (void)cache.Get(k);
        if (i % 5 == 0) cache.Delete(k);
        if (i % 50 == 0) (void)cache.Items();
      }
    });
  }
  wg.Wait();
  // With all writers finished, the snapshot and single reads must agree.
  for (const auto& [k, v] : cache.Items()) EXPECT_EQ(cache.Get(k), v);
}

}  // namespace
}  // namespace base
