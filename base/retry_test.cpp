/*
 * Checks the retry schedule as pure arithmetic through NextDelay, then the loop itself through Do.
 * Timing tests run Do in a task against a fake clock: the body waits until the task sleeps,
 * advances the clock by the expected wait, and afterwards compares the recorded attempt times.
 * Tests about errors and results set delay and jitter to zero so that they can run on the real
 * clock without pausing.
 */
#include "base/retry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/task.h"

namespace base::retry {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Kind kPermanent{"permanent"};

// Waits for t, failing the test rather than hanging if it never ends.
void Join(const Task& t) {
  bool ended = false;
  Select(OnRecv(t.Done(), [&] { ended = true; }), OnRecv(RealClock().After(seconds(20))));
  ASSERT_TRUE(ended) << "retry did not end";
}

// Records when each attempt ran, on the fake clock, and fails the first
// `fails` of them.
struct Recorder {
  // The default for fails is so large that every attempt in these tests fails; a test wanting
  // success passes a small number.
  explicit Recorder(Clock& c, int fails = 1 << 30) : clock(c), fails(fails) {}
  Error operator()() {
    std::lock_guard<std::mutex> lk(mu);
    at.push_back(clock.Now());
    int n = static_cast<int>(at.size());
    if (n > fails) return Error();
    // The message carries the attempt's number from 1, so "e3" is the third attempt, while OnRetry
    // would report it as 2.
    return Errorf("e{}", n);
  }
  // One gap per pair of neighbouring attempts: five attempts give four gaps, and a single attempt
  // gives none.
  std::vector<Duration> Gaps() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Duration> out;
    for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
    return out;
  }
  Clock& clock;
  int fails;
  std::mutex mu;
  std::vector<Time> at;
};

TEST(RetryTest, NextDelayFollowsTheConfiguredSchedule) {
  auto jitter7 = JitterSource([](Duration) { return milliseconds(7); });
  struct Case {
    const char* name;
    Config cfg;
    std::vector<Duration> want;  // waits after attempts 0, 1, 2, ...
  };
  // The back-off rows are 100 ms * 2^n + 7 ms. With the 500 ms cap, n = 3 gives 800 + 7 = 807, cut
  // to 500: the cap applies after the jitter, so the 7 ms is not added on top.
  const Case cases[] = {
      {"back-off with jitter", MakeConfig(jitter7),
       {milliseconds(107), milliseconds(207), milliseconds(407), milliseconds(807)}},
      {"back-off capped, jitter inside the cap", MakeConfig(jitter7, MaxDelay(milliseconds(500))),
       {milliseconds(107), milliseconds(207), milliseconds(407), milliseconds(500), milliseconds(500)}},
      {"fixed", MakeConfig(DelayType(FixedDelay), Delay(seconds(5)), MaxJitter(Duration(0))),
       {seconds(5), seconds(5), seconds(5)}},
      {"back-off without jitter", MakeConfig(Delay(seconds(5)), MaxJitter(Duration(0))),
       {seconds(5), seconds(10), seconds(20)}},
      {"negative delay is no delay", MakeConfig(Delay(seconds(-1)), MaxJitter(Duration(0))),
       {Duration(0), Duration(0)}},
  };
  for (const auto& c : cases) {
    for (size_t n = 0; n < c.want.size(); ++n)
      EXPECT_EQ(NextDelay(c.cfg, static_cast<unsigned>(n)), c.want[n]) << c.name << " after attempt " << n;
  }
}

TEST(RetryTest, NextDelaySaturatesInsteadOfOverflowing) {
  // This source returns the maximum itself, which NextDelay accepts, so n = 0 gives two hours and
  // later sums press against the upper limit.
  Config cfg = MakeConfig(Delay(hours(1)), JitterSource([](Duration max) { return max; }), MaxJitter(hours(1)));
  Duration prev{0};
  // One hour doubled passes 2^62 ns at n = 21, so the values from 40 on are all saturated. A
  // wrapped result would come out smaller than the one before it, and the last n would take very
  // long if the doubling loop did not stop early.
  for (unsigned n : {0u, 10u, 40u, 62u, 63u, 100u, 4000000000u}) {
    Duration d = NextDelay(cfg, n);
    EXPECT_GE(d, prev) << n;
    prev = d;
  }
  EXPECT_EQ(NextDelay(cfg, 100), Duration(int64_t{1} << 62));
}

TEST(RetryTest, WaitsOnTheClockExactlyAsScheduled) {
  FakeClock clock;
  Recorder fn(clock);
  std::vector<std::pair<unsigned, std::string>> retried;
  Error err;
  Task t = Go([&] {
    err = Do(Background(), std::ref(fn), Attempts(5), Delay(milliseconds(100)), DelayType(BackOffDelay),
             MaxDelay(milliseconds(500)), JitterSource([](Duration) { return milliseconds(7); }),
             OnRetry([&](unsigned n, const Error& e) { retried.emplace_back(n, e.Message()); }),
             WithClock(clock));
  });
  const std::vector<Duration> want = {milliseconds(107), milliseconds(207), milliseconds(407), milliseconds(500)};
  for (Duration w : want) {
    // Advancing before Do is asleep would move the time ahead of the wait, which would then start
    // late and not be ended by this step.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(w);
  }
  Join(t);
  EXPECT_EQ(fn.Gaps(), want);
  // The fifth failure is reported although no wait follows it, so there are five callbacks for
  // four waits.
  const std::vector<std::pair<unsigned, std::string>> want_retried = {
      {0, "e1"}, {1, "e2"}, {2, "e3"}, {3, "e4"}, {4, "e5"}};
  EXPECT_EQ(retried, want_retried);
  EXPECT_EQ(err.Message(), "All attempts fail:\n#1: e1\n#2: e2\n#3: e3\n#4: e4\n#5: e5");
  auto* all = base::As<AttemptsError>(err);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->errors().size(), 5u);
  // Is looks inside the AttemptsError through Unwrap, so a caller can match an error from the
  // middle of the list.
  EXPECT_TRUE(Is(err, all->errors()[2]));
}

TEST(RetryTest, UnlimitedAttemptsRunUntilSuccess) {
  FakeClock clock;
  Recorder fn(clock, 3);
  // Starts as a failure so that the success check below proves Do returned and overwrote it.
  Error err = New("not run");
  Task t = Go([&] {
    err = Do(Background(), std::ref(fn), Attempts(0), DelayType(FixedDelay), Delay(seconds(1)),
             MaxJitter(Duration(0)), WithClock(clock));
  });
  // Three failures mean three waits; the fourth attempt succeeds and ends the loop without another
  // sleep.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(seconds(1));
  }
  Join(t);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(fn.Gaps(), std::vector<Duration>(3, seconds(1)));
}

TEST(RetryTest, ReportsLastErrorOrEveryAttempt) {
  struct Case {
    bool last_only;
    const char* want;
  };
  const Case cases[] = {{true, "e3"}, {false, "All attempts fail:\n#1: e1\n#2: e2\n#3: e3"}};
  for (const auto& c : cases) {
    Recorder fn(RealClock());
    Error err = Do(Background(), std::ref(fn), Attempts(3), Delay(Duration(0)), MaxJitter(Duration(0)),
                   LastErrorOnly(c.last_only));
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(RetryTest, NonRetryableErrorStopsAtOnce) {
  struct Case {
    bool last_only;
    const char* want;
  };
  const Case cases[] = {{true, "denied"}, {false, "All attempts fail:\n#1: busy\n#2: denied"}};
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<unsigned> retried;
    Error denied = New(kPermanent, "denied");
    // The first call gives "busy", which passes the predicate and reaches OnRetry as 0. The second
    // gives denied, which ends the loop before the callback but after it was added to the list, so
    // it still appears as #2.
    Error err = Do(
        Background(), [&] { return ++calls == 1 ? New("busy") : denied; }, Attempts(10), Delay(Duration(0)),
        MaxJitter(Duration(0)), LastErrorOnly(c.last_only),
        RetryIf([](const Error& e) { return !IsKind(e, kPermanent); }),
        OnRetry([&](unsigned n, const Error&) { retried.push_back(n); }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(retried, std::vector<unsigned>{0});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(Is(err, denied));
  }
}

TEST(RetryTest, CancelEndsTheWaitAtOnceWithTheContextError) {
  // Both settings must give the same error: Run returns the context's error directly and drops the
  // attempt errors gathered so far.
  for (bool last_only : {true, false}) {
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Background());
    Recorder fn(clock);
    Error err;
    Task t = Go([&, ctx = ctx] {
      err = Do(ctx, std::ref(fn), Attempts(5), Delay(hours(1)), LastErrorOnly(last_only), WithClock(clock));
    });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    cancel();  // the clock never moves: only the cancellation can end the wait
    Join(t);
    EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
    EXPECT_EQ(err.Message(), "context canceled");
    EXPECT_EQ(fn.at.size(), 1u);
  }
}

TEST(RetryTest, EndedContextRunsNoAttempt) {
  // A zero timeout has already run out when Do starts, and Run asks the context before its first
  // call, so the function is not reached.
  auto [ctx, cancel] = WithTimeout(Background(), Duration(0));
  int calls = 0;
  Error err = Do(ctx, [&] {
    ++calls;
    return Error();
  });
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  EXPECT_EQ(calls, 0);
}

TEST(RetryTest, ResultFormReturnsTheSuccessfulValue) {
  int calls = 0;
  Result<std::string> r = Do(
      Background(),
      [&]() -> Result<std::string> {
        // The first two errors are dropped by the wrapper around this function; Do keeps the
        // Result of the successful third call and returns that.
        if (++calls < 3) return New("not yet");
        return std::string("ready");
      },
      Delay(Duration(0)), MaxJitter(Duration(0)));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "ready");
  EXPECT_EQ(calls, 3);

  // Here no call succeeds, so Do builds a new Result<int> from the error Run returns;
  // LastErrorOnly keeps that error's text bare.
  Result<int> fail = Do(Background(), [] { return Result<int>(New("no")); }, Attempts(2), Delay(Duration(0)),
                        MaxJitter(Duration(0)), LastErrorOnly(true));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Message(), "no");
}

TEST(RetryTest, DefaultJitterStaysBelowItsMaximum) {
  // With a fixed delay of zero the wait is the jitter alone, so the bounds below test the built-in
  // random source directly.
  Config cfg = MakeConfig(DelayType(FixedDelay), Delay(Duration(0)), MaxJitter(milliseconds(1)));
  for (int i = 0; i < 1000; ++i) {
    Duration d = NextDelay(cfg, 0);
    ASSERT_GE(d, Duration(0));
    ASSERT_LT(d, milliseconds(1));
  }
}

}  // namespace
}  // namespace base::retry
