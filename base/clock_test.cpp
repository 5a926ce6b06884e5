#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FakeClock, TimersFireInOrderDuringAdvance) {
  FakeClock clock;
  Time start = clock.Now();
  auto late = clock.NewTimer(3s);
  auto early = clock.NewTimer(1s);
  clock.Advance(2s);
  std::optional<Time> got;
  EXPECT_TRUE(early->C().TryRecv(&got));
  EXPECT_EQ(*got, start + 1s);
  EXPECT_FALSE(late->C().TryRecv(&got));
  clock.Advance(1s);
  EXPECT_TRUE(late->C().TryRecv(&got));
  EXPECT_EQ(*got, start + 3s);
  EXPECT_EQ(clock.Now(), start + 3s);
}

TEST(FakeClock, StopAndReset) {
  FakeClock clock;
  auto t = clock.NewTimer(1s);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(2s);
  std::optional<Time> got;
  EXPECT_FALSE(t->C().TryRecv(&got));
  EXPECT_FALSE(t->Reset(1s));
  clock.Advance(1s);
  EXPECT_TRUE(t->C().TryRecv(&got));
}

TEST(FakeClock, TickerDropsTicksForASlowReader) {
  FakeClock clock;
  auto tick = clock.NewTicker(1s);
  clock.Advance(5s);  // buffer of one: the rest are dropped
  std::optional<Time> got;
  EXPECT_TRUE(tick->C().TryRecv(&got));
  EXPECT_FALSE(tick->C().TryRecv(&got));
  clock.Advance(1s);
  EXPECT_TRUE(tick->C().TryRecv(&got));
  tick->Stop();
  clock.Advance(3s);
  EXPECT_FALSE(tick->C().TryRecv(&got));
}

TEST(RealClock, AfterAndTimerStop) {
  auto c = RealClock().After(5ms);
  EXPECT_TRUE(c.Recv());
  auto t = RealClock().NewTimer(1h);
  EXPECT_TRUE(t->Stop());
  auto fast = RealClock().NewTimer(1ms);
  EXPECT_TRUE(fast->C().Recv());
  EXPECT_FALSE(fast->Stop());
}

// The timer thread sleeps until its earliest entry and is woken only for
// an earlier one: each order of entries still fires, a cancelled earliest
// one included.
TEST(RealClock, EntriesFireWhateverTheOrderTheyCameIn) {
  auto late = RealClock().NewTimer(1h);
  auto soon = RealClock().After(10ms);  // earlier than what the thread waits for
  EXPECT_TRUE(soon.Recv());
  auto first = RealClock().NewTimer(50ms);
  auto second = RealClock().After(100ms);  // later than the thread's wake
  EXPECT_TRUE(first->Stop());              // the thread wakes for nothing, then waits again
  EXPECT_TRUE(second.Recv());
  EXPECT_TRUE(late->Stop());
}

TEST(RealClock, TickerTicks) {
  auto tick = RealClock().NewTicker(2ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tick->C().Recv());
  tick->Stop();
}

}  // namespace
}  // namespace base
