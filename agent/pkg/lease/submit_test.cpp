/*
 * Tests the lease client's submissions, mostly against a scripted HTTP service: the JSON that
 * arrives, the number of attempts for each kind of failure, the error that the caller gets, and
 * the time limit of an attempt. One test swaps in a transport that refuses to send. The last test
 * stands apart and checks the text form of activities.
 */
#include "agent/pkg/lease/fixture_test.h"
#include "agent/pkg/token/errors.h"
#include "base/json/value.h"
#include "base/json/codec.h"
#include "base/timefmt.h"

namespace agent::lease {
namespace {

using testing::leaseservice::Answer;

TEST_F(LeaseClientTest, SubmissionsSucceedOnOKAndAccepted) {
  velkor::events::VelkorEvents batch;
  batch.Events.push_back(velkor::events::VelkorEvent{{"lease-1"}, {"container", "start", {"c1", {}}, "local", 5}, "qxc"});
  svc->Script("POST", "/ingest/events", {{.status = 202}});
  EXPECT_FALSE(client->SubmitVelkorEvents(base::Background(), batch));
  // No answer is scripted for this endpoint, so the service's own default has to count as a
  // success. The batch is empty and must still be sent.
  EXPECT_FALSE(client->SubmitErrorEvents(base::Background(), velkor::events::ErrorEvents{}));
  auto ev = svc->Requests("POST", "/ingest/events");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].body,
            R"({"events":[{"lease":{"id":"lease-1"},"event":{"Type":"container","Action":"start",)"
            R"("Actor":{"ID":"c1","Attributes":{}},"scope":"local","timeNano":5},"runtime":"qxc"}]})");
  EXPECT_EQ(ev[0].header.Get("Content-Type"), "application/json");
  auto er = svc->Requests("POST", "/ingest/errors");
  ASSERT_EQ(er.size(), 1u);
  // An empty batch is written as an empty list, not as null.
  EXPECT_EQ(er[0].body, R"({"events":[]})");
}

TEST_F(LeaseClientTest, TheUsageRecordCarriesTheMemoryTheTimeAndTheLease) {
  base::Time before = base::RealClock().Now();
  ASSERT_FALSE(client->SubmitSystemUsage(base::Background(), "lease-2", MemoryUsage{8589934592u, 1024u}));
  auto got = svc->Requests("POST", "/ingest/usage");
  ASSERT_EQ(got.size(), 1u);
  base::json::Value v;
  ASSERT_FALSE(base::json::Unmarshal(got[0].body, &v));
  ASSERT_EQ(v.Find("usage")->size(), 1u);
  const auto& rec = v.Find("usage")->AsArray()[0];
  // 8589934592 is 2 to the power of 33, so a cut to 32 bits on the way would show here.
  EXPECT_EQ(rec.Find("mem")->Find("total")->AsUint64(), 8589934592u);
  EXPECT_EQ(rec.Find("mem")->Find("available")->AsUint64(), 1024u);
  EXPECT_EQ(rec.Find("lease")->Find("id")->AsString(), "lease-2");
  auto ts = base::ParseRFC3339(rec.Find("timestamp")->AsString());
  ASSERT_TRUE(ts) << rec.Find("timestamp")->AsString();
  // The bound leaves a second of slack between the test's clock reading and the client's.
  EXPECT_GE(*ts, before - std::chrono::seconds(1));
}

TEST_F(LeaseClientTest, SubmissionFailuresAreRetriedUnlessPermanent) {
  struct Case {
    std::string name;
    Answer answer;
    size_t attempts;
    bool permanent;
    std::string text;
  } cases[] = {
      {"201 is not a success", {.status = 201}, 3, false,
       "submit events <events.VelkorEvents>: ErrValidator: unexpected status: 201 Created"},
      {"403 without the text", {.status = 403, .body = "no"}, 3, false,
       "submit events <events.VelkorEvents>: ErrValidator: unexpected status: 403 Forbidden"},
      {"403 client too old", {.status = 403, .body = "Client too old"}, 1, true,
       "submit events <events.VelkorEvents>: permanent: ErrValidator: client version too old and not supported, "
       "please upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = svc->Requests("POST", "/ingest/events").size();
    // Scripts as many answers as the case expects attempts. The cases share one service, so the
    // requests are counted as a difference from before.
    svc->Script("POST", "/ingest/events", std::vector<Answer>(c.attempts, c.answer));
    base::Error err = client->SubmitVelkorEvents(base::Background(), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(svc->Requests("POST", "/ingest/events").size() - before, c.attempts);
    auto* p = base::As<velkor::events::PermanentEventsError>(err);
    EXPECT_EQ(p != nullptr, c.permanent);
    if (c.permanent) {
      EXPECT_NE(base::As<OutdatedClientVersionError>(err), nullptr);
    }
  }
  // Three warnings from each of the two retried cases and none from the permanent one: 3 + 3 + 0 =
  // 6. The warning therefore also follows the last failed attempt, after which no retry comes.
  EXPECT_EQ(Logged("Failed to submit events, retrying..."), 6u);
}

TEST_F(LeaseClientTest, EachSubmissionAttemptHasATimeLimit) {
  // The endpoint takes an event batch and never answers. The limit leaves a
  // loaded machine time to deliver each attempt before it ends.
  ClientTestPeer::SetSubmitTimeout(*client, std::chrono::seconds(1));
  // One stalled answer for each of the three attempts. Five minutes is longer than both the
  // one-second limit and the caller's 30 seconds, so the service never ends an attempt itself.
  svc->Script("POST", "/ingest/errors", std::vector<Answer>(3, Answer{.delay = std::chrono::minutes(5)}));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Error err = client->SubmitErrorEvents(ctx, {});
  ASSERT_TRUE(err);
  // Every attempt ended by its own limit, not by the caller's.
  EXPECT_FALSE(ctx.Err()) << err.Message();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_EQ(svc->Requests("POST", "/ingest/errors").size(), 3u);
}

TEST_F(LeaseClientTest, ALostSignInStopsIngestion) {
  // This transport fails without sending anything. submit must find the sign-in error under its
  // wrapping and mark it permanent, and the caller must still find it under both layers.
  base::http::Client refusing(base::http::MakeRoundTripper([](const base::http::RequestPtr&) {
    return base::Result<base::http::ResponsePtr>(base::Wrap(token::ErrPermanentAuthorization(), "authorize request"));
  }));
  auto c = NewClient(refusing, logs::Slog(log), svc->EventsURL(), "", "", [](const std::string&) {}, nullptr);
  base::Error err = c->SubmitVelkorEvents(base::Background(), {});
  EXPECT_NE(base::As<velkor::events::PermanentEventsError>(err), nullptr) << err.Message();
  EXPECT_TRUE(token::IsPermanentAuthorizationError(err));
}

// The text is the age, the kind, the state and the details. The kinds http and port shorten to H
// and P, while exec stays whole; active becomes > and finished becomes x, while idle stays whole.
// Ages are rounded: 1234567 microseconds give 1.23s, and 5ms gives 10ms. The question mark appears
// only when there is a query.
TEST(Activities, TextFormsNameKindStateAgeAndDetails) {
  base::FakeClock clock;
  struct Case {
    Activity a;
    std::string want;
  } cases[] = {
      {{"http", HttpActivityDetails{"GET", "/containers/json", "", "ua"}, clock.Now() - std::chrono::milliseconds(2500),
        "active"},
       "(2.5s ago):H/>:[GET /containers/json ua]"},
      {{"http", HttpActivityDetails{"POST", "/build", "t=x&q=1", "cli/1"}, clock.Now() - std::chrono::microseconds(1234567),
        "finished"},
       "(1.23s ago):H/x:[POST /build?t=x&q=1 cli/1]"},
      {{"port", PortActivityDetails{7, 8080}, clock.Now() - std::chrono::milliseconds(5), "idle"},
       "(10ms ago):P/idle:[8080]"},
      {{"exec", PortActivityDetails{1, 22}, clock.Now(), "active"}, "(0s ago):exec/>:[22]"},
  };
  Activities all;
  std::string joined = "[";
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.String(clock), c.want);
    if (!all.empty()) joined += ", ";
    joined += c.want;
    all.items.push_back(c.a);
  }
  // The list form joins the same texts with a comma and a space inside brackets, and an empty list
  // gives just the brackets.
  EXPECT_EQ(all.String(clock), joined + "]");
  EXPECT_EQ(Activities{}.String(clock), "[]");
}

}  // namespace
}  // namespace agent::lease
