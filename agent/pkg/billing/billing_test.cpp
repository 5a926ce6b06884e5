/*
 * Tests the quota at four depths: its arithmetic, the client against a local test cloud, the
 * re-check called directly, and the subscription attached to a running keeper. The keeper tests
 * watch published actions through a subscriber that passes them to a channel, which the test reads
 * in order. That nothing was submitted is shown by sending a harmless marker action and finding it
 * next in the channel. Log records are captured in memory and compared by message.
 */
#include "agent/pkg/billing/billing.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/transport/transport.h"
#include "testing/cloud/cloud.h"

namespace agent::billing {
namespace {

using namespace std::chrono_literals;
using testing::cloud::Answer;
using testing::cloud::Role;
using testing::cloud::TestCloud;

// The enabled flag depends on the total alone: {0, 0} is an enforced quota with nothing left,
// while {0, -1} is not enforced. Overuse is cut to zero, so 4000 of 3600 gives 0s and not -400s.
TEST(BillingQuotaTest, EnabledAndRemainingTable) {
  struct Case {
    Quota q;
    bool enabled;
    base::Duration remaining;
  } cases[] = {
      {{4000, 3600}, true, 0s},
      {{1800, 3600}, true, 30min},
      {{3600, 3600}, true, 0s},
      {{0, -1}, false, 0s},
      {{0, 0}, true, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.q.IsEnabled(), c.enabled) << c.q.UsedSeconds << "/" << c.q.TotalSeconds;
    EXPECT_EQ(c.q.TimeRemaining(), c.remaining) << c.q.UsedSeconds << "/" << c.q.TotalSeconds;
  }
}

class BillingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    cloud->SetRequireBearer(false);
    rec = std::make_shared<logs::RecordingHandler>();
    // The extra slash gives the base URL a path of its own. The client resolves an absolute path
    // against it, so the request still goes to /billing/usage/quota with a single slash.
    client = NewClient(transport::New(), logs::Slog(rec), {WithURL(cloud->APIURL() + "/")});
  }
  std::unique_ptr<TestCloud> cloud;
  std::shared_ptr<logs::RecordingHandler> rec;
  std::shared_ptr<Client> client;
};

// A missing quota and a null one both leave the optional empty and so give kNotEnforced. The first
// row also carries a member the record doesn't declare, which must not fail the decoding.
TEST_F(BillingClientTest, AnswersTable) {
  struct Case {
    std::string name, body;
    Quota want;
    std::string log;
  } cases[] = {
      {"enforced", R"({"orgId":"o","userId":"u","quota":{"usedSeconds":4000,"totalSeconds":3600},"plan":"team"})",
       {4000, 3600}, "Received quota response"},
      {"no quota", R"({"orgId":"o","userId":"u"})", kNotEnforced, "No quota enforced"},
      {"null quota", R"({"orgId":"o","userId":"u","quota":null})", kNotEnforced, "No quota enforced"},
  };
  for (const auto& c : cases) {
    cloud->SetQuota(c.body);
    // Clearing per row lets the test demand exactly one record for each call.
    rec->Clear();
    auto q = client->GetQuota(base::Background());
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().Message();
    EXPECT_EQ(*q, c.want) << c.name;
    auto records = rec->Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.log) << c.name;
    EXPECT_EQ(records[0].level, logs::Level::Trace);
    EXPECT_EQ(logs::Find(records[0], "org_id")->str(), "o");
    EXPECT_EQ(logs::Find(records[0], "component")->str(), "billing");
  }
  auto sent = cloud->Requests(Role::kAPI, "/billing/usage/quota").at(0);
  EXPECT_EQ(sent.header.Get("Accept"), "application/json");
}

// The client adds only the "quota: " prefix; the rest of the message is the transport's, with the
// full URL and status.
TEST_F(BillingClientTest, FailureIsWrapped) {
  cloud->Script(Role::kAPI, "/billing/usage/quota", {{.status = 401}});
  auto q = client->GetQuota(base::Background());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "quota: response error for " + cloud->APIURL() +
                                     "/billing/usage/quota: unexpected status: 401");
}

// Answers GetQuota from a script; counts the calls.
class FakeQuota : public QuotaClient {
 public:
  explicit FakeQuota(base::Result<Quota> answer) : answer_(std::move(answer)) {}
  base::Result<Quota> GetQuota(const base::Context& ctx) override {
    ++calls;
    // The context is looked at before the scripted answer, so a cancelled check reports the
    // cancellation whatever the script holds.
    if (auto err = ctx.Err()) return base::Wrap(err, "quota");
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  base::Result<Quota> answer_;
};

// A running engine-state keeper and the actions its subscribers see.
class BillingKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    keeper = broker::StartKeeper(ctx);
    // The keeper's first call carries Init or no action and is dropped here, so tests see only
    // what was submitted.
    ASSERT_TRUE(keeper->Subscribe([this](const keeper::Action& a, const broker::EngineStatePtr&,
                                         const broker::EngineStatePtr& next) {
      if (a && !a.Is<keeper::Init>()) seen.Send(Seen{a, next}).Ignore();
    }));
    rec = std::make_shared<logs::RecordingHandler>();
    // Once a marker is through, the keeper has published its initial state,
    // so a subscription made now gets exactly one first call.
    ExpectNothingSubmitted();
  }
  // The subscriber holds this, so the keeper has to finish before the fixture's members are
  // destroyed. Cancelling ctx is what ends it; waiting first would block.
  void TearDown() override {
    cancel();
    (void)keeper->Done().Recv();
  }
  struct Seen {
    keeper::Action action;
    // The state after the action was applied, not the one before it.
    broker::EngineStatePtr state;
  };
  // The next action published after Init.
  Seen Next() {
    auto s = seen.Recv();
    EXPECT_TRUE(s.has_value());
    // A closed channel fails the expectation but still returns an empty Seen, as a helper with a
    // return value cannot use ASSERT.
    return s.value_or(Seen{});
  }
  // Shows that nothing was submitted before: a marker passes through first.
  void ExpectNothingSubmitted() {
    // Relies on the keeper publishing in the order of submission: an earlier QuotaUpdateAction
    // would come out first and fail the type check below. A failed ASSERT leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(keeper->Submit(broker::EmbeddedRuntimeStartedAction{}));
    Seen s = Next();
    EXPECT_TRUE(s.action.Is<broker::EmbeddedRuntimeStartedAction>()) << s.action.TypeName();
  }

  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<broker::EngineKeeper> keeper;
  // Up to sixteen unread actions fit before the subscriber's Send has to wait for the test.
  base::Chan<Seen> seen = base::MakeChan<Seen>(16);
  std::shared_ptr<logs::RecordingHandler> rec;
};

TEST_F(BillingKeeperTest, SubscriptionPutsANewQuotaIntoTheState) {
  auto quota = std::make_shared<FakeQuota>(Quota{1800, 3600});
  ASSERT_TRUE(keeper->Subscribe(NewSubscription(ctx, logs::Slog(rec), quota, keeper)));
  Seen s = Next();
  const auto* update = s.action.As<broker::QuotaUpdateAction>();
  ASSERT_NE(update, nullptr) << s.action.TypeName();
  // 3600 - 1800 leaves 1800 s, which is 30 min. The initial state holds the default quota, so the
  // first check finds a difference and submits.
  EXPECT_EQ(update->Quota, (broker::Quota{.IsEnabled = true, .TimeRemaining = 30min}));
  EXPECT_EQ(s.state->Quota, update->Quota);
}

// CheckQuota runs on the test's own task and returns after its submission is taken, so each row's
// outcome is settled before it is examined. The held quota is passed in and not read from the
// keeper, so rows do not affect each other. A failure counts as "not enforced": with an hour held
// it submits {false, 0s}, with the default held it changes nothing. A cancellation submits nothing
// even when a quota is held.
TEST_F(BillingKeeperTest, ReCheckTable) {
  base::Error unauthorized = base::New("quota: response error for x: unexpected status: 401");
  struct Case {
    std::string name;
    broker::Quota held;
    base::Result<Quota> answer;
    std::optional<broker::Quota> want;  // none: nothing submitted
    std::string log;
  } cases[] = {
      {"same as held", {}, kNotEnforced, std::nullopt, ""},
      {"used up", {.IsEnabled = true, .TimeRemaining = 1h}, Quota{4000, 3600}, broker::Quota{true, 0s}, ""},
      {"failure while enforced", {.IsEnabled = true, .TimeRemaining = 1h}, unauthorized, broker::Quota{false, 0s},
       "Failed to get quota"},
      {"failure while not enforced", {}, unauthorized, std::nullopt, "Failed to get quota"},
      {"cancelled", {.IsEnabled = true, .TimeRemaining = 1h}, base::Wrap(base::ErrCanceled(), "quota"), std::nullopt,
       "Quota check cancelled"},
  };
  for (const auto& c : cases) {
    rec->Clear();
    FakeQuota quota(c.answer);
    detail::CheckQuota(ctx, logs::Slog(rec), quota, *keeper, c.held);
    if (c.want) {
      Seen s = Next();
      const auto* update = s.action.As<broker::QuotaUpdateAction>();
      ASSERT_NE(update, nullptr) << c.name;
      EXPECT_EQ(update->Quota, *c.want) << c.name;
    } else {
      ExpectNothingSubmitted();
    }
    // Rows with an empty log leave the messages unchecked.
    if (!c.log.empty()) {
      EXPECT_EQ(rec->Messages(), (std::vector<std::string>{c.log})) << c.name;
    }
  }
}

TEST_F(BillingKeeperTest, CancelledRequestSubmitsNothing) {
  auto cloud = TestCloud::Start();
  ASSERT_TRUE(cloud.ok());
  (*cloud)->SetRequireBearer(false);
  (*cloud)->Script(Role::kAPI, "/billing/usage/quota", {{.hang = true}});
  // One slot and TrySend let the cloud's callback signal without ever waiting for the test.
  auto arrived = base::MakeChan<base::Unit>(1);
  (*cloud)->SetOnRequest([arrived](const testing::cloud::Received&) { arrived.TrySend(base::Unit{}); });
  auto client = NewClient(transport::New(), logs::Slog(rec), {WithURL((*cloud)->APIURL())});
  // A child context: stop ends only the check, while the keeper on ctx keeps running for the
  // marker below.
  auto [check_ctx, stop] = base::WithCancel(ctx);
  base::Task t = base::Go([&, c = check_ctx] {
    detail::CheckQuota(c, logs::Slog(rec), *client, *keeper, broker::Quota{.IsEnabled = true, .TimeRemaining = 1h});
  });
  // Waiting for the request to arrive makes the cancellation hit a call in flight, not one that
  // has yet to start.
  ASSERT_TRUE(arrived.Recv());
  stop();
  // The task uses this test's locals by reference, and its log must be complete before it is read.
  t.Wait();
  ExpectNothingSubmitted();
  EXPECT_EQ(rec->Messages(), (std::vector<std::string>{"Quota check cancelled"}));
}

// A quota update must not trigger, or each check's own result would start another request.
TEST(BillingSubscriptionTest, TriggeringActions) {
  struct Case {
    std::string name;
    keeper::Action action;
    bool want;
  } cases[] = {
      {"first call", keeper::InitAction(), true},
      {"obtained lease", keeper::Action(broker::ObtainedLeaseAction{}), true},
      {"extended lease", keeper::Action(broker::ExtendedLeaseAction{}), true},
      {"runtime changed", keeper::Action(broker::RuntimeChangedAction{}), true},
      {"picked server", keeper::Action(broker::PickedServerAction{}), false},
      {"quota update", keeper::Action(broker::QuotaUpdateAction{}), false},
      {"passivation", keeper::Action(broker::PassivationAction{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Triggers(c.action), c.want) << c.name;
}

TEST_F(BillingKeeperTest, LeaseEventsTriggerACheckAgainstTheirState) {
  // 0 of 7200 gives enabled with 2 h left on each check. The state published with the lease
  // already holds that value, so the second comparison finds no difference.
  auto quota = std::make_shared<FakeQuota>(Quota{0, 7200});
  ASSERT_TRUE(keeper->Subscribe(NewSubscription(ctx, logs::Slog(rec), quota, keeper)));
  // The first call finds no quota held and submits the enforced one.
  Seen first = Next();
  ASSERT_TRUE(first.action.Is<broker::QuotaUpdateAction>());
  // An obtained lease re-checks; the state already holds that quota.
  ASSERT_TRUE(keeper->Submit(broker::ObtainedLeaseAction{.Idx = 0, .LeaseID = "l-1"}));
  Seen lease = Next();
  EXPECT_TRUE(lease.action.Is<broker::ObtainedLeaseAction>()) << lease.action.TypeName();
  ExpectNothingSubmitted();
}

}  // namespace
}  // namespace agent::billing
