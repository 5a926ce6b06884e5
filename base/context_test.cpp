#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"

namespace base {
namespace {

const ContextKey<std::string> kUser("user");
const ContextKey<int> kSlot("slot");

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(bg.Done().is_nil());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  cancelChild();  // twice is harmless
  cancelParent();
  cancelGrandchild();
}

TEST(Context, DeadlineIsNotACancellation) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline());
  (void)ctx.Done().Recv();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(ctx.Err(), ErrCanceled()));
  cancel();  // after the deadline the cause stays
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ParentDeadlineReachesChildAsDeadline) {
  auto [parent, cancelParent] = WithTimeout(Background(), 10ms);
  auto [child, cancelChild] = WithCancel(parent);
  (void)child.Done().Recv();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancelParent();
  cancelChild();
}

TEST(Context, EarlierParentDeadlineWins) {
  auto [parent, c1] = WithTimeout(Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  c1();
  c2();
}

TEST(Context, NegativeOrZeroTimeoutHasAlreadyEnded) {
  for (Duration d : {Duration(0), Duration(-5s)}) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
    EXPECT_TRUE(ctx.Done().Closed());
    cancel();
  }
}

TEST(Context, CauseIsKept) {
  Error why = New("lease lost");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cc] = WithCancel(ctx);
  cancel(why);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(ctx.Cause(), why));
  EXPECT_TRUE(Is(child.Cause(), why));
  cc();
}

TEST(Context, ValuesUnderPrivateKeys) {
  Context ctx = WithValue(WithValue(Background(), kUser, std::string("ann")), kSlot, 3);
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.Value(kUser), nullptr);
  EXPECT_EQ(*child.Value(kUser), "ann");
  EXPECT_EQ(*child.Value(kSlot), 3);
  const ContextKey<int> other("slot");  // same name, other key
  EXPECT_EQ(child.Value(other), nullptr);
  cancel();
}

TEST(Context, WithoutCancelKeepsValuesNotTheEnd) {
  auto [ctx, cancel] = WithTimeout(WithValue(Background(), kSlot, 9), 1h);
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_TRUE(detached.Done().is_nil());
  EXPECT_EQ(*detached.Value(kSlot), 9);
  auto [grand, gc] = WithCancel(detached);
  EXPECT_FALSE(grand.Err());
  gc();
  EXPECT_TRUE(grand.Err());
}

TEST(Context, AfterFuncRunsOnceAtTheEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  auto stop = AfterFunc(ctx, [&] { ++runs; });
  auto stopped = AfterFunc(ctx, [&] { runs += 100; });
  EXPECT_TRUE(stopped());
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(stop());
  // Registered after the end: runs at once.
  AfterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

// A hook on a shared object: run at the end with the object, or stopped
// before it; the object is held only while the hook is registered.
TEST(Context, AfterFuncCallHoldsItsObjectUntilItRunsOrStops) {
  auto bump = [](void* p) { ++*static_cast<int*>(p); };
  auto [ctx, cancel] = WithCancel(Background());
  auto ran = std::make_shared<int>(0);
  auto stopped = std::make_shared<int>(0);
  auto stop_ran = detail::AfterFuncCall(ctx, ran, bump);
  auto stop_stopped = detail::AfterFuncCall(ctx, stopped, bump);
  EXPECT_TRUE(stop_stopped());
  EXPECT_EQ(stopped.use_count(), 1);
  cancel();
  EXPECT_EQ(*ran, 1);
  EXPECT_EQ(*stopped, 0);
  EXPECT_EQ(ran.use_count(), 1);
  EXPECT_FALSE(stop_ran());
  // On an ended context it runs at once; on one that never ends, never.
  EXPECT_FALSE(detail::AfterFuncCall(ctx, ran, bump)());
  EXPECT_EQ(*ran, 2);
  EXPECT_TRUE(detail::AfterFuncCall(Background(), ran, bump)());
  EXPECT_EQ(*ran, 2);
}

// Many children come and go under one parent (a connection's requests):
// each ends alone, and the parent's end reaches those still alive, also
// when their done channel was asked for only after it.
TEST(Context, ShortChildrenOfALongParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
    ASSERT_TRUE(Is(child.Err(), ErrCanceled()));
  }
  auto [a, cancel_a] = WithCancel(parent);
  auto [b, cancel_b] = WithCancel(parent);
  auto b_done = b.Done();
  cancel_parent();
  EXPECT_TRUE(Is(a.Err(), ErrCanceled()));
  EXPECT_TRUE(a.Done().Recv() == std::nullopt);  // closed, though made after the end
  EXPECT_TRUE(b_done.Recv() == std::nullopt);
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled()));
  cancel_a();
  cancel_b();
  cancel_late();
}

// A context ended by CancelContext, not a cancel function: it ends as
// WithCancel's does, with its children, and not before its parent.
TEST(Context, CancelContextEndsLikeACancelFunction) {
  auto [parent, cancel_parent] = WithCancel(Background());
  Context c = detail::NewCancelContext(parent);
  auto [child, cancel_child] = WithCancel(c);
  int hooked = 0;
  auto bump = [](void* p) { ++*static_cast<int*>(p); };
  auto held = std::shared_ptr<void>(&hooked, [](void*) {});
  auto stop = detail::AfterFuncCall(c, held, bump);
  EXPECT_FALSE(c.Err());
  detail::CancelContext(c);
  EXPECT_TRUE(Is(c.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(c.Cause(), ErrCanceled()));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(hooked, 1);
  detail::CancelContextImpl(c.impl().get());  // again: harmless
  EXPECT_EQ(hooked, 1);
  EXPECT_FALSE(stop());
  // Under an ended parent it has ended already; the parent's end reaches
  // one made before it.
  Context live = detail::NewCancelContext(parent);
  cancel_parent();
  EXPECT_TRUE(Is(live.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(detail::NewCancelContext(parent).Err(), ErrCanceled()));
  cancel_child();
}

TEST(Context, SleepEndsEarlyWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Error got;
  auto t = Go([&] { got = Sleep(ctx, 1h, clock); });
  clock.BlockUntilWaiters(1);
  cancel();
  t.Wait();
  EXPECT_TRUE(Is(got, ErrCanceled()));

  auto t2 = Go([&] { got = Sleep(Background(), 2s, clock); });
  clock.BlockUntilWaiters(1);
  clock.Advance(2s);
  t2.Wait();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace base
