/*
 * Checks the logging subscription by calling it directly with hand-made actions and reading back
 * what a recording handler stored, then checks a running keeper through a subscriber of its own.
 * The direct calls pass null states, so the expected lines depend on the action and the clock
 * alone. The keeper test runs on a separate task, so it synchronises through a channel and a mutex
 * and reads its results only after the keeper is done.
 */
#include "agent/pkg/broker/action_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/pkg/logs/recording_handler.h"

// Actions name only the fields a case is about (see transitions_test.cpp).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace agent::broker {
namespace {

using namespace std::chrono_literals;
using logs::Attr;
using logs::Level;

TEST(ActionLogger, OneLinePerActionKind) {
  // POSIX counts TZ offsets westward, so the minus sign puts the zone east of UTC. tzset makes the
  // C library take up the new value.
  setenv("TZ", "UTC-2", 1);  // a fixed zone two hours east, for triggered_at
  tzset();
  const base::Time t0(std::chrono::seconds(1738332300));  // 2025-01-31T14:05:00Z
  // The lease case starts 300ms after t0, so 2160ms have passed by this clock. The expected
  // "since" is 2200ms, the value to the nearest 100ms, and "triggered_at" shows whole seconds.
  base::FakeClock clock(t0 + 2s + 460ms);
  struct Case {
    keeper::Action action;
    Level level;
    std::string message;
    std::vector<Attr> attrs;
  };
  std::vector<Case> cases = {
      {keeper::Action(AllEndpointsFailedAction{.Idx = 1, .IgnoredDCs = {"a", "b"}}), Level::Warn,
       "All requested endpoints failed",
       {{"index", 1}, {"endpoints", std::vector<std::string>{"a", "b"}}}},
      {keeper::Action(PickedServerAction{.Idx = 0, .ID = "eu-1", .Latency = 40ms, .Server = "h"}), Level::Info,
       "Server picked",
       {{"index", 0}, {"id", "eu-1"}, {"server", "h"}, {"responded", 40ms}}},
      {keeper::Action(ExtendedLeaseAction{.Idx = 2, .LeaseID = "w", .Started = t0 + 300ms}), Level::Info,
       "Extension of the worker lease finished",
       {{"index", 2}, {"worker_id", "w"}, {"triggered_at", "2025-01-31T16:05:00+02:00"}, {"since", 2200ms}}},
      {keeper::Action(QuotaUpdateAction{{.IsEnabled = true, .TimeRemaining = 90min}}), Level::Debug,
       "Quota updated",
       {{"enabled", true}, {"time_remaining", "1h30m0s"}}},
      {keeper::Action(ObtainedLeaseAction{.Idx = 0, .DatacenterID = "eu-2", .Endpoint = "https://e", .LeaseID = "w"}),
       Level::Info, "Obtained a worker",
       {{"index", 0}, {"worker_id", "w"}, {"endpoint", "https://e"}, {"datacenter_id", "eu-2"}}},
      {keeper::Action(PassivationAction{.Idx = 3, .PreviousLeaseID = "w"}), Level::Info, "Passivating",
       {{"index", 3}, {"worker_id", "w"}}},
      {keeper::Action(DiscoveryRequestedAction{.Idx = 4}), Level::Debug, "Discovery requested", {{"index", 4}}},
      {keeper::Action(AccessDeniedAction{.ShortReason = "Service quota exceeded", .Reason = "long"}), Level::Error,
       "Access denied",
       {{"reason", "Service quota exceeded"}}},
      {keeper::Action(ConnectionReportAction{.Idx = 0, .Latency = 12ms, .Read = 1000, .Write = 5}), Level::Debug,
       "Connection report",
       {{"index", 0}, {"latency", 12ms}, {"read", "1.0kB"}, {"wrote", "5 B"}}},
  };
  for (const auto& c : cases) {
    // A new handler for each case, so that the count of one record below covers this action alone.
    auto rec = std::make_shared<logs::RecordingHandler>();
    auto sub = ActionLoggerSubscription(logs::Slog(rec), clock);
    sub(c.action, nullptr, nullptr);
    auto records = rec->Records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].level, c.level) << c.message;
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].attrs, c.attrs) << c.message;
  }
}

// Covers the init action and the empty action, which come from the keeper itself, and three broker
// actions that have no log line.
TEST(ActionLogger, OtherActionsAndTheKeepersOwnCallsWriteNothing) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  auto sub = ActionLoggerSubscription(logs::Slog(rec));
  for (const auto& a : {keeper::InitAction(), keeper::Action(), keeper::Action(ContainerCreatedAction{.Idx = 0}),
                        keeper::Action(RuntimeChangedAction{kRuntimeLocal, {}}),
                        keeper::Action(EmbeddedRuntimeStartedAction{})}) {
    sub(a, nullptr, nullptr);
  }
  EXPECT_TRUE(rec->Records().empty());
}

TEST(StartKeeper, RunsFromAFreshCloudStateUntilTheContextEnds) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto k = StartKeeper(ctx, clock);
  struct Seen {
    std::string action;
    EngineStatePtr prev, next;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // With room for one value, TrySend in the subscriber can leave its signal without waiting for
  // the test to receive it.
  auto denied = base::MakeChan<base::Unit>(1);
  ASSERT_TRUE(k->Subscribe([&](const keeper::Action& a, const EngineStatePtr& prev, const EngineStatePtr& next) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back({a.TypeName(), prev, next});
    if (a.Is<AccessDeniedAction>()) (void)denied.TrySend(base::Unit{});
  }));
  ASSERT_TRUE(k->Submit(PickedServerAction{.Idx = 0, .ID = "eu-1", .Latency = 5ms}));
  ASSERT_TRUE(k->Submit(AccessDeniedAction{.ShortReason = "quota"}));
  (void)denied.Recv();
  // Cancelled only after the denial was seen, so both submitted actions have been through the
  // keeper before it ends.
  cancel();
  (void)k->Done().Recv();
  // Once Done has fired, the keeper refuses further actions.
  EXPECT_FALSE(k->Submit(DiscoveryRequestedAction{}));

  std::lock_guard<std::mutex> lk(mu);
  // The two submissions and the closing call make three, so at least one more call must have come
  // from the keeper itself.
  ASSERT_GE(seen.size(), 4u);
  const Seen& denied_call = seen[seen.size() - 2];
  EXPECT_EQ(denied_call.action, "broker::AccessDeniedAction");
  EXPECT_EQ(denied_call.prev, denied_call.next);  // unchanged, but still published
  auto* cloud = dynamic_cast<const CloudState*>(denied_call.next.get());
  ASSERT_NE(cloud, nullptr);
  EXPECT_TRUE(cloud->IsActive());
  // Compares the underlying objects: the state holds this very context, not just a similar one.
  EXPECT_EQ(cloud->Context().impl(), ctx.impl());
  // The last call carries an empty action, with the final state as prev and no next state.
  EXPECT_EQ(seen.back().action, "<nil>");
  EXPECT_EQ(seen.back().prev, denied_call.next);
  EXPECT_EQ(seen.back().next, nullptr);
}

}  // namespace
}  // namespace agent::broker
