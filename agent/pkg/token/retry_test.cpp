/*
 * Checks when retrySource asks its inner source again, when it gives up, and that it lets one
 * caller in at a time. The inner source is a scripted GatedSource that counts its calls and the
 * callers inside it at once, and can hold a caller at a gate. The fake clock is never advanced, so
 * a call that reaches a retry wait stays there until its context ends.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/wrappers.h"
#include "base/task.h"

namespace agent::token {
namespace {

// Fails with each scripted error in turn, then gives a token; optionally
// waits at a gate inside the call.
class GatedSource : public TokenSource {
 public:
  explicit GatedSource(std::vector<base::Error> failures) : failures_(std::move(failures)) {}
  base::Result<oauth2::Token> Token(const base::Context&) override {
    int now = ++inside_;
    if (now > max_inside_) max_inside_ = now;
    // A nil channel means no gate was set, and the call runs straight through.
    if (!entered_.is_nil()) (void)entered_.Send(base::Unit{});
    if (!gate_.is_nil()) (void)gate_.Recv();
    // The call number picks the outcome: with one scripted failure, call 0 returns it and call 1
    // gives "tok-1".
    size_t i = calls_++;
    --inside_;
    if (i < failures_.size()) return failures_[i];
    oauth2::Token t;
    t.AccessToken = "tok-" + std::to_string(i);
    return t;
  }
  // Call it before the source is shared between tasks: the channels are plain members without a
  // lock.
  void Gate(base::Chan<base::Unit> entered, base::Chan<base::Unit> gate) {
    entered_ = entered;
    gate_ = gate;
  }
  size_t calls() const { return calls_; }
  int max_inside() const { return max_inside_; }

 private:
  std::vector<base::Error> failures_;
  std::atomic<size_t> calls_{0};
  std::atomic<int> inside_{0};
  std::atomic<int> max_inside_{0};
  base::Chan<base::Unit> entered_, gate_;
};

TEST(TokenRetryTest, OtherFailuresEndAtOnce) {
  base::FakeClock clock;
  // Fifteen attempts are allowed below, yet a permanent failure must use just one.
  auto inner = std::make_shared<GatedSource>(std::vector<base::Error>{ErrPermanentAuthorization()});
  retrySource src(inner, 15, clock);
  auto t = src.Token(base::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), ErrPermanentAuthorization()));
  EXPECT_EQ(inner->calls(), 1u);
}

TEST(TokenRetryTest, EndedContextAsksNothing) {
  base::FakeClock clock;
  auto inner = std::make_shared<GatedSource>(std::vector<base::Error>{});
  retrySource src(inner, 15, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto t = src.Token(ctx);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled()));
  EXPECT_EQ(inner->calls(), 0u);
}

TEST(TokenRetryTest, CancelDuringAWaitEndsTheCall) {
  base::FakeClock clock;
  // The second failure is there to be left over: one call in total shows that the cancel ended the
  // wait and started no new attempt.
  auto inner = std::make_shared<GatedSource>(std::vector<base::Error>{ErrAuth0RateLimit(), ErrAuth0RateLimit()});
  retrySource src(inner, 15, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<base::Result<oauth2::Token>> got;
  base::Task task = base::Go([&] { got.emplace(src.Token(ctx)); });
  // Without this the cancel could come before the first attempt, and the test would not cover the
  // wait.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  task.Wait();
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(base::Is(got->error(), base::ErrCanceled()));
  EXPECT_EQ(inner->calls(), 1u);
}

TEST(TokenRetryTest, CallersAreServedOneAtATime) {
  base::FakeClock clock;
  auto inner = std::make_shared<GatedSource>(std::vector<base::Error>{});
  auto entered = base::MakeChan<base::Unit>();
  auto gate = base::MakeChan<base::Unit>();
  inner->Gate(entered, gate);
  auto src = std::make_shared<retrySource>(inner, 15, clock);

  std::optional<base::Result<oauth2::Token>> first, second, cancelled;
  base::Task a = base::Go([&] { first.emplace(src->Token(base::Background())); });
  ASSERT_TRUE(entered.Recv());  // the first caller is inside and holds the source

  // A caller whose context ends while it waits for its turn gives up.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Whether the cancel lands before or during its wait for the turn, the result is the same,
  // because the first caller stays at the gate until c has ended.
  base::Task c = base::Go([&] { cancelled.emplace(src->Token(ctx)); });
  cancel();
  c.Wait();
  ASSERT_FALSE(cancelled->ok());
  EXPECT_TRUE(base::Is(cancelled->error(), base::ErrCanceled()));

  base::Task b = base::Go([&] { second.emplace(src->Token(base::Background())); });
  ASSERT_TRUE(gate.Send(base::Unit{}).ok());  // first one out
  ASSERT_TRUE(entered.Recv());                // then the second one in
  ASSERT_TRUE(gate.Send(base::Unit{}).ok());
  a.Wait();
  b.Wait();
  EXPECT_TRUE(first->ok());
  EXPECT_TRUE(second->ok());
  // The cancelled caller never got in: two calls in total, and no two of them overlapped.
  EXPECT_EQ(inner->max_inside(), 1);
  EXPECT_EQ(inner->calls(), 2u);
}

}  // namespace
}  // namespace agent::token
