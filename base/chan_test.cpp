#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace base {
namespace {

TEST(Chan, UnbufferedSendWaitsForItsReceive) {
  auto ch = MakeChan<int>();
  std::atomic<bool> sent{false};
  auto t = Go([&] {
    ASSERT_FALSE(ch.Send(1));
    sent = true;
  });
  // No receiver yet: the sender must still be blocked after it had every
  // chance to run.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  auto v = ch.Recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  t.Wait();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  auto ch = MakeChan<int>(3);
  ASSERT_FALSE(ch.Send(1));
  ASSERT_FALSE(ch.Send(2));
  ASSERT_FALSE(ch.Close());
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  auto [v, ok] = ch.RecvOk();
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 2);
  auto [z, ok2] = ch.RecvOk();
  EXPECT_FALSE(ok2);
  EXPECT_EQ(z, 0);
}

// Senders blocked on a full buffer get in behind it, in order, as
// receives make room.
TEST(Chan, FullBufferTakesBlockedSendersInOrder) {
  auto ch = MakeChan<int>(2);
  ASSERT_FALSE(ch.Send(1));
  ASSERT_FALSE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(9));
  auto sending = Go([&] {
    EXPECT_FALSE(ch.Send(3));
    EXPECT_FALSE(ch.Send(4));
  });
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(ch.Recv().value_or(-1));
  sending.Wait();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  std::optional<int> none;
  EXPECT_FALSE(ch.TryRecv(&none));
}

TEST(Chan, MisuseIsReported) {
  auto ch = MakeChan<int>(1);
  ASSERT_FALSE(ch.Close());
  EXPECT_TRUE(Is(ch.Close(), ErrCloseClosed()));
  EXPECT_TRUE(Is(ch.Send(1), ErrSendOnClosed()));
  EXPECT_FALSE(ch.TrySend(1));
  Chan<int> nil;
  EXPECT_TRUE(Is(nil.Close(), ErrCloseNil()));
}

TEST(Chan, CloseWakesBlockedSenderWithError) {
  auto ch = MakeChan<int>();
  Error got;
  auto t = Go([&] { got = ch.Send(5); });
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ch.Close());
  t.Wait();
  EXPECT_TRUE(Is(got, ErrSendOnClosed()));
}

TEST(Select, SeesAClosedChannel) {
  auto a = MakeChan<int>();
  auto b = MakeChan<std::string>();
  auto t = Go([&] { ASSERT_FALSE(b.Close()); });
  bool closed = false;
  int idx = Select(OnRecv(a, [](int) { FAIL(); }), OnRecv(b, [&](std::string, bool ok) { closed = !ok; }));
  t.Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(closed);
}

TEST(Select, SeesTheEndOfAContext) {
  auto [ctx, cancel] = WithCancel(Background());
  auto never = MakeChan<int>();
  auto t = Go([c = cancel] { c(); });
  bool done = false;
  Select(OnRecv(never), OnDone(ctx, [&] { done = true; }));
  t.Wait();
  EXPECT_TRUE(done);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
}

TEST(Select, DefaultOnlyWhenNothingIsReady) {
  auto ch = MakeChan<int>(1);
  int idx = Select(OnRecv(ch), Default());
  EXPECT_EQ(idx, 1);
  ASSERT_FALSE(ch.Send(4));
  int got = 0;
  idx = Select(OnRecv(ch, [&](int v) { got = v; }), Default());
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(got, 4);
}

TEST(Select, SendCaseCompletesOnlyWithAReceiver) {
  auto ch = MakeChan<int>();
  EXPECT_EQ(Select(OnSend(ch, 1), Default()), 1);  // nobody receives
  auto t = Go([&] { EXPECT_EQ(ch.Recv(), std::optional<int>(9)); });
  Error err = New("unset");
  Select(OnSend(ch, 9, [&](Error e) { err = e; }));
  t.Wait();
  EXPECT_FALSE(err);
}

TEST(Select, NilChannelNeverFires) {
  Chan<int> nil;
  auto ch = MakeChan<int>(1);
  ASSERT_FALSE(ch.Send(2));
  EXPECT_EQ(Select(OnRecv(nil), OnRecv(ch)), 1);
}

TEST(Select, TimerCase) {
  auto never = MakeChan<int>();
  FakeClock clock;
  auto timer = clock.NewTimer(5s);
  auto t = Go([&] {
    clock.BlockUntilWaiters(1);
    clock.Advance(5s);
  });
  EXPECT_EQ(Select(OnRecv(never), OnRecv(timer->C())), 1);
  t.Wait();
}

TEST(Chan, ManySendersAndReceiversLoseNothing) {
  auto ch = MakeChan<int>();
  constexpr int kSenders = 8, kEach = 500;
  WaitGroup wg;
  for (int s = 0; s < kSenders; ++s)
    wg.Go([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(ch.Send(s * kEach + i));
    });
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  WaitGroup readers;
  for (int r = 0; r < 4; ++r)
    readers.Go([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  wg.Wait();
  ASSERT_FALSE(ch.Close());
  readers.Wait();
  const long n = kSenders * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// Selects over overlapping sets of channels, in different orders, from many
// tasks: each channel has its own lock, so a select must take them in one
// order or two selects deadlock. Every value sent arrives exactly once.
// Bounded by a count of operations, not by time; run under ThreadSanitizer
// to check the lock hand-over.
TEST(Select, ManyTasksOverSharedChannelsNeitherRaceNorDeadlock) {
  constexpr int kChans = 6, kProducers = 8, kConsumers = 8, kEach = 400;
  std::vector<Chan<int>> chans;
  for (int i = 0; i < kChans; ++i) chans.push_back(MakeChan<int>(i % 2 == 0 ? 0 : 2));
  WaitGroup producers;
  for (int p = 0; p < kProducers; ++p)
    producers.Go([&, p] {
      // Each producer offers every value on three channels at once, picked
      // so that the sets overlap and come in reversed orders.
      const Chan<int>& a = chans[p % kChans];
      const Chan<int>& b = chans[(p + 2) % kChans];
      const Chan<int>& c = chans[(kChans - 1 - p % kChans)];
      for (int i = 0; i < kEach; ++i) {
        int v = p * kEach + i;
        Select(OnSend(a, v), OnSend(b, v), OnSend(c, v));
      }
    });
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  WaitGroup consumers;
  for (int k = 0; k < kConsumers; ++k)
    consumers.Go([&, k] {
      std::vector<Chan<int>> mine;
      for (int i = 0; i < 3; ++i) mine.push_back(chans[(k + i * (k % 2 ? 1 : kChans - 1)) % kChans]);
      auto [ctx, cancel] = WithCancel(Background());
      for (;;) {
        bool ended = false;
        auto take = [&](int v, bool ok) {
          if (!ok) {
            ended = true;
            return;
          }
          sum += v;
          ++count;
        };
        Select(OnRecv(mine[0], take), OnRecv(mine[1], take), OnRecv(mine[2], take), OnDone(ctx));
        if (ended) break;
      }
    });
  producers.Wait();
  for (auto& ch : chans) ASSERT_FALSE(ch.Close());
  consumers.Wait();
  // Consumers stop at the first closed channel of theirs; what is left in
  // buffers after the close is drained here.
  for (auto& ch : chans)
    while (auto v = ch.Recv()) {
      sum += *v;
      ++count;
    }
  const long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Select, TheSameChannelTwiceCompletesOneCase) {
  auto ch = MakeChan<int>();
  int got = 0;
  auto t = Go([&] {
    Select(OnRecv(ch, [&](int v) { got += v; }), OnRecv(ch, [&](int v) { got += 10 * v; }));
  });
  ASSERT_FALSE(ch.Send(1));
  t.Wait();
  EXPECT_TRUE(got == 1 || got == 10);
  EXPECT_FALSE(ch.TrySend(2));  // nobody is left receiving
}

}  // namespace
}  // namespace base
