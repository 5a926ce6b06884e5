#include "agent/pkg/velkor/events/listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkor/events/process.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "testing/engineserver/server.h"

namespace agent::velkor::events {
namespace {

using namespace std::chrono_literals;
namespace es = testing::engineserver;

// Records what a forwarder was given and answers with scripted errors. Its
// state outlives it: a batch worker may still call the function after the
// listener has returned.
template <typename Batch>
class Forwarder {
 public:
  std::function<base::Error(const base::Context&, const Batch&)> Fn() {
    return [s = s_](const base::Context&, const Batch& b) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->got.push_back(b);
      s->cv.notify_all();
      if (s->failures.empty()) return base::Error();
      base::Error e = s->failures.front();
      s->failures.erase(s->failures.begin());
      return e;
    };
  }
  void FailWith(base::Error e) {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->failures.push_back(std::move(e));
  }
  bool WaitFor(size_t n, base::Duration timeout = 20s) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->got.size() >= n; });
  }
  std::vector<Batch> Got() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->got;
  }

 private:
  struct State {
    std::mutex mu;  // guards got and failures
    std::condition_variable cv;
    std::vector<Batch> got;
    std::vector<base::Error> failures;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A fake clock for the batchers' tickers. A batcher holds the clock it
// started with, so it may stop its ticker after the test has ended.
std::shared_ptr<base::FakeClock> NewBatchClock() {
  auto c = std::make_shared<base::FakeClock>();
  BatchClock().Set(c);
  return c;
}

std::string Event(const std::string& id, const std::string& action, const std::string& labels = "") {
  return R"({"Type":"container","Action":")" + action + R"(","Actor":{"ID":")" + id + R"(","Attributes":{)" + labels +
         R"(}},"scope":"local","timeNano":1})" "\n";
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
    srv->Reply("", "/_ping", es::PingOK("1.44"));
    route = srv->Stream("GET", "/events", es::JSON(200, ""));
  }
  void TearDown() override {
    BatchClock().Set(nullptr);
    RetryClock().Set(nullptr);
  }

  velkorDialer Dialer() {
    std::string path = srv->Address();
    return [path](const base::Context& ctx) { return base::net::DialUnix(ctx, path); };
  }
  // Runs the listener on a task; its result lands in result.
  base::Task Start(const base::Context& ctx) {
    return base::Go([this, ctx] {
      result = ListenToVelkorEvents(ctx, logs::Slog(log), Dialer(), "lease-1", fwd.Fn(), "qxc");
    });
  }
  static bool Ends(const base::Task& t) {
    bool done = false;
    base::Select(base::OnRecv(t.Done(), [&] { done = true; }), base::OnRecv(base::RealClock().After(20s)));
    return done;
  }

  std::shared_ptr<base::FakeClock> clock = NewBatchClock();
  std::unique_ptr<es::Server> srv;
  std::shared_ptr<es::StreamRoute> route;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  Forwarder<VelkorEvents> fwd;
  base::Error result;
};

TEST(Batch, TwelveEventsGoAsTenAtOnceAndTwoAtTheNextTick) {
  std::shared_ptr<base::FakeClock> clock = NewBatchClock();
  auto in = base::MakeChan<int>();
  auto out = batch(in, kBatchInterval, kBatchSize);
  // Each send returns once the batcher has the event; the tenth makes it
  // hand a batch on at once.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(in.Send(i));
  auto first = out.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(in.Send(10));
  ASSERT_FALSE(in.Send(11));
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(kBatchInterval);
  auto second = out.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<int>{10, 11}));
  // The close flushes the rest.
  clock->Advance(kBatchInterval);
  ASSERT_FALSE(in.Send(12));
  ASSERT_FALSE(in.Close());
  auto last = out.Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::vector<int>{12});
  EXPECT_FALSE(out.Recv());
  BatchClock().Set(nullptr);
}

// An idle agent runs a batcher per event kind: one that holds nothing
// waits on no timer, and one that holds events still hands them on at the
// ticks of its interval counted from its start.
TEST(Batch, WaitsOnATimerOnlyWhileItHoldsEventsAndKeepsTheTicksPhase) {
  std::shared_ptr<base::FakeClock> clock = NewBatchClock();
  auto in = base::MakeChan<int>();
  auto out = batch(in, kBatchInterval, kBatchSize);
  auto recv = [&]() -> std::optional<std::vector<int>> {
    std::optional<std::vector<int>> got;
    base::Select(base::OnRecv(out, [&](std::optional<std::vector<int>> b) { got = std::move(b); }),
                 base::OnRecv(base::RealClock().After(10s)));
    return got;
  };
  ASSERT_FALSE(in.Send(1));
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(kBatchInterval);
  auto first = recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<int>{1});
  EXPECT_EQ(clock->Waiters(), 0u) << "a batcher holding nothing keeps a timer";

  // Half a tick later an event comes: it goes at the next tick, half an
  // interval on, not a whole interval after it arrived.
  clock->Advance(kBatchInterval / 2);
  EXPECT_EQ(clock->Waiters(), 0u);
  ASSERT_FALSE(in.Send(2));
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  clock->Advance(kBatchInterval / 2);
  auto second = recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<int>{2});
  EXPECT_EQ(clock->Waiters(), 0u);
  ASSERT_FALSE(in.Close());
  EXPECT_FALSE(out.Recv());
  BatchClock().Set(nullptr);
}

TEST_F(ListenerTest, EngineEventsReachTheForwarderInBatchesOfAtMostTen) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  auto a = route->Next();
  ASSERT_TRUE(a) << a.error().Message();
  std::string chunk;
  for (int i = 0; i < 12; ++i) chunk += Event("c" + std::to_string(i), "start");
  ASSERT_FALSE((*a)->Write(chunk));

  ASSERT_TRUE(fwd.WaitFor(1));
  EXPECT_EQ(fwd.Got()[0].Events.size(), 10u);
  ASSERT_TRUE(clock->BlockUntilWaiters(1));  // the two left wait for a tick
  // The rest goes at the ticks.
  std::vector<std::string> ids;
  for (int tick = 0; tick < 20 && ids.size() < 12; ++tick) {
    clock->Advance(1s);
    (void)fwd.WaitFor(fwd.Got().size() + 1, 500ms);
    ids.clear();
    for (const auto& b : fwd.Got())
      for (const auto& e : b.Events) ids.push_back(e.Event.Actor.ID);
  }
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids[11], "c11");
  auto got = fwd.Got();
  EXPECT_EQ(got.back().Events.back().Lease.ID, "lease-1");
  EXPECT_EQ(got.back().Events.back().Runtime, "qxc");

  // The stream asked for container events.
  auto req = (*a)->request();
  EXPECT_NE(req.query.Get("filters").find(R"("type":{"container":true})"), std::string::npos) << req.query.Get("filters");
  cancel();
  EXPECT_TRUE(Ends(t));
  EXPECT_FALSE(result) << result.Message();
}

// An engine that names a removal "remove", sends actions of its own, and
// matches an event filter against names of its own ("died"): with a filter
// on event names, it sends no death.
TEST_F(ListenerTest, TheReportedActionsArePickedOutOfEveryContainerEvent) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  auto a = route->Next();
  ASSERT_TRUE(a) << a.error().Message();
  std::string filters = (*a)->request().query.Get("filters");
  std::string chunk;
  if (filters.find(R"("event")") == std::string::npos) {
    for (const char* action : {"init", "start", "die", "cleanup", "remove"}) chunk += Event("c1", action);
    // Ten of its own actions only: no report of them.
    for (int i = 0; i < 10; ++i) chunk += Event("c2", "exec_start");
  } else {
    chunk = Event("c1", "start");
  }
  ASSERT_FALSE((*a)->Write(chunk));
  std::vector<std::string> actions;
  for (int tick = 0; tick < 20 && actions.size() < 3; ++tick) {
    clock->Advance(1s);
    (void)fwd.WaitFor(fwd.Got().size() + 1, 500ms);
    actions.clear();
    for (const auto& b : fwd.Got())
      for (const auto& e : b.Events) actions.push_back(e.Event.Action);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"start", "die", "remove"}));
  for (const auto& b : fwd.Got()) EXPECT_FALSE(b.Events.empty()) << "no empty report";
  cancel();
  EXPECT_TRUE(Ends(t));
}

TEST_F(ListenerTest, ABatchOfOnlyTheDesktopsContainersStillCallsTheForwarder) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  auto a = route->Next();
  ASSERT_TRUE(a);
  std::string chunk;
  for (int i = 0; i < 10; ++i) chunk += Event("svc", "die", R"("com.velkor.desktop.service":"yes")");
  ASSERT_FALSE((*a)->Write(chunk));
  ASSERT_TRUE(fwd.WaitFor(1));
  EXPECT_TRUE(fwd.Got()[0].Events.empty());
  cancel();
  EXPECT_TRUE(Ends(t));
}

TEST_F(ListenerTest, AFailedBatchIsDroppedAndTheNextOneSubmitted) {
  fwd.FailWith(base::New("ingestion down"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  auto a = route->Next();
  ASSERT_TRUE(a);
  std::string chunk;
  for (int i = 0; i < 20; ++i) chunk += Event("c" + std::to_string(i), "start");
  ASSERT_FALSE((*a)->Write(chunk));
  ASSERT_TRUE(fwd.WaitFor(2));
  EXPECT_EQ(fwd.Got()[1].Events[0].Event.Actor.ID, "c10");
  cancel();
  EXPECT_TRUE(Ends(t));
  EXPECT_FALSE(result);
  bool warned = false;
  for (const auto& m : log->Messages()) warned |= m == "Failed to submit events, dropping batch...";
  EXPECT_TRUE(warned);
}

TEST_F(ListenerTest, APermanentFailureEndsTheListenerAndNothingLaterIsSubmitted) {
  fwd.FailWith(NewPermanentEventsError(base::New("client too old")));
  base::Task t = Start(base::Background());
  auto a = route->Next();
  ASSERT_TRUE(a);
  std::string chunk;
  for (int i = 0; i < 15; ++i) chunk += Event("c" + std::to_string(i), "start");
  (void)(*a)->Write(chunk);
  EXPECT_TRUE(Ends(t));
  EXPECT_NE(base::As<PermanentEventsError>(result), nullptr) << result.Message();
  EXPECT_EQ(result.Message(), "ingest velkor events: permanent: client too old");
  clock->Advance(1s);
  EXPECT_EQ(fwd.Got().size(), 1u);
  EXPECT_EQ(srv->RequestsTo("/events").size(), 1u);
}

TEST_F(ListenerTest, ACleanEndOfTheStreamEndsTheListenerWithoutRetry) {
  base::Task t = Start(base::Background());
  auto a = route->Next();
  ASSERT_TRUE(a);
  (*a)->End();
  EXPECT_TRUE(Ends(t));
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(srv->RequestsTo("/events").size(), 1u);
}

TEST_F(ListenerTest, AnUnreachableEngineIsRetriedUntilTheContextEnds) {
  // The waits between attempts run on a fake clock, so the cancel below
  // lands in a wait, never in an attempt (which would end it cleanly).
  auto retry_clock = std::make_shared<base::FakeClock>();
  RetryClock().Set(retry_clock);
  std::atomic<int> dials{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = base::Go([&, ctx = ctx] {
    result = ListenToVelkorEvents(
        ctx, logs::Slog(log),
        [&](const base::Context&) -> base::Result<base::net::StreamPtr> {
          ++dials;
          return base::New("connection refused");
        },
        "lease-1", fwd.Fn(), "qxc");
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(retry_clock->BlockUntilWaiters(1));
    retry_clock->Advance(30s);
  }
  ASSERT_TRUE(retry_clock->BlockUntilWaiters(1));
  cancel();
  EXPECT_TRUE(Ends(t));
  EXPECT_GE(dials.load(), 6);
  EXPECT_EQ(result.Message(), "ingest velkor events: context canceled");
  EXPECT_TRUE(base::Is(result, base::ErrCanceled()));
}

class ErrorListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { BatchClock().Set(nullptr); }
  static ErrorEvent Ev(int i) {
    return ErrorEvent{kSourceVelkorDaemonAPI, kErrorImagePull, std::map<std::string, std::string>{{"n", std::to_string(i)}},
                      base::Time(), {"lease-1"}};
  }
  std::shared_ptr<base::FakeClock> clock = NewBatchClock();
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  Forwarder<ErrorEvents> fwd;
};

TEST_F(ErrorListenerTest, CancellingStillSubmitsTheBufferedEvents) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto l = ListenToErrorEvents(ctx, logs::Slog(log), fwd.Fn());
  // No tick comes: the fake clock never moves.
  for (int i = 0; i < 12; ++i) l->Enqueue(Ev(i));
  ASSERT_TRUE(fwd.WaitFor(1));
  EXPECT_EQ(fwd.Got()[0].Events.size(), 10u);
  cancel();
  ASSERT_TRUE(fwd.WaitFor(2));
  auto got = fwd.Got();
  ASSERT_EQ(got[1].Events.size(), 2u);
  EXPECT_EQ(got[1].Events[0], Ev(10));
  EXPECT_EQ(got[1].Events[1], Ev(11));
}

TEST_F(ErrorListenerTest, EnqueueNeverWaitsOnAStalledSubmission) {
  // The forwarder hangs until the test ends.
  auto release = base::MakeChan<base::Unit>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto l = ListenToErrorEvents(ctx, logs::Slog(log), [release](const base::Context&, const ErrorEvents&) {
    (void)release.Recv();
    return base::Error();
  });
  // More events than the listener can hold while a submission hangs.
  base::Task t = base::Go([l] {
    for (int i = 0; i < 500; ++i) l->Enqueue(Ev(i));
  });
  bool done = false;
  base::Select(base::OnRecv(t.Done(), [&] { done = true; }), base::OnRecv(base::RealClock().After(20s)));
  EXPECT_TRUE(done);
  bool dropped = false;
  for (const auto& m : log->Messages()) dropped |= m == "Error events queue is full, dropping error event";
  EXPECT_TRUE(dropped);
  cancel();
  release.Close().Ignore();
  // What was queued goes out, then the listener ends.
  bool ended = false;
  base::Select(base::OnRecv(l->Done(), [&] { ended = true; }), base::OnRecv(base::RealClock().After(20s)));
  EXPECT_TRUE(ended);
}

TEST_F(ErrorListenerTest, EnqueueAfterTheListenerEndedReturnsAndDropsTheEvent) {
  struct Case {
    std::string name;
    bool permanent;
  } cases[] = {{"context ended", false}, {"permanent failure", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<logs::RecordingHandler>();
    Forwarder<ErrorEvents> f;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto l = ListenToErrorEvents(ctx, logs::Slog(rec), f.Fn());
    if (c.permanent) {
      f.FailWith(NewPermanentEventsError(base::New("gone")));
      for (int i = 0; i < 10; ++i) l->Enqueue(Ev(i));
      ASSERT_TRUE(f.WaitFor(1));
    } else {
      cancel();
    }
    // The listener stops taking events once it has seen its end; from then
    // on every Enqueue returns at once and drops its event.
    auto dropped = [rec] {
      for (const auto& m : rec->Messages())
        if (m == "Error events listener has ended, dropping error event") return true;
      return false;
    };
    base::Task t = base::Go([l, dropped] {
      for (int i = 0; i < 100000 && !dropped(); ++i) l->Enqueue(Ev(100 + i));
    });
    bool done = false;
    base::Select(base::OnRecv(t.Done(), [&] { done = true; }), base::OnRecv(base::RealClock().After(20s)));
    EXPECT_TRUE(done);
    EXPECT_TRUE(dropped());
    cancel();
  }
}

}  // namespace
}  // namespace agent::velkor::events
