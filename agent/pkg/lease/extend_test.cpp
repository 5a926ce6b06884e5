/*
 * Runs the extension loop and the terminate call against a loopback lease service. Scripted
 * answers are used up first, one per request; after them the service holds an extension request
 * open, which gives a test a steady point to wait for before it releases or cancels. Results are
 * judged by the requests the service saw, the log lines, the keeper's actions and whether the
 * loop's task ends.
 */
#include "agent/pkg/lease/fixture_test.h"
#include "agent/pkg/lease/requests/requests.h"
#include "base/task.h"

namespace agent::lease {
namespace {

using testing::leaseservice::Answer;
using namespace std::chrono_literals;

class ExtendTest : public LeaseClientTest {
 protected:
  void SetUp() override {
    // Must come first: it starts svc, which the endpoint and the path below are taken from.
    LeaseClientTest::SetUp();
    lease.ID = "lease-9";
    lease.LeaseExtensionEndpoint = svc->ExtensionEndpoint(lease.ID);
    path = svc->ExtensionPath(lease.ID);
  }
  // Runs the loop on a task of its own, as the lease actor does.
  base::Task Start(const base::Context& ctx) {
    // The task copies ctx but reaches client and lease through the fixture, so a test has to see
    // the task end before it returns. The index 3 is there to be found again in actions and logs.
    return base::Go([this, ctx] { client->ExtendLease(ctx, lease, 3, [] { return Activities{}; }); });
  }
  // False means the loop was still running after the limit, so a loop that does not stop fails the
  // test instead of hanging it.
  static bool Ends(const base::Task& t, base::Duration within = 20s) {
    bool done = false;
    base::Select(base::OnRecv(t.Done(), [&] { done = true; }), base::OnRecv(base::RealClock().After(within)));
    return done;
  }

  Lease lease;
  std::string path;
};

TEST_F(ExtendTest, AHeldOpenAnswerExtendsUntilTheServiceClosesIt) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Time before = base::RealClock().Now();
  base::Task t = Start(ctx);
  ASSERT_TRUE(svc->WaitHeld(1));
  // The 200 has already been sent at this point, yet no action may exist: the extension is
  // reported once the answer has ended.
  EXPECT_TRUE(rk.All<broker::ExtendedLeaseAction>().empty());
  svc->ReleaseHeld();

  ASSERT_TRUE(rk.WaitFor<broker::ExtendedLeaseAction>(1));
  auto ext = rk.All<broker::ExtendedLeaseAction>()[0];
  EXPECT_EQ(ext.Idx, 3);
  EXPECT_EQ(ext.LeaseID, "lease-9");
  EXPECT_GE(ext.Started, before);
  // The next cycle follows and is held open in turn; cancelling ends it.
  ASSERT_TRUE(svc->WaitRequests("POST", path, 2));
  ASSERT_TRUE(svc->WaitHeld(1));
  cancel();
  EXPECT_TRUE(Ends(t));

  auto req = svc->Requests("POST", path);
  EXPECT_EQ(req[0].body, "\"{}\"");
  EXPECT_EQ(req[0].header.Get("Content-Type"), "application/json");
}

TEST_F(ExtendTest, CancellingWhileWaitingForTheTickEnds) {
  svc->Script("POST", path, {{.status = 500}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  // Comes well within the second before the first tick, so the loop should still be waiting in its
  // Select. The log line checked below is written on that path alone, not when a running exchange
  // is cancelled.
  cancel();
  EXPECT_TRUE(Ends(t));
  EXPECT_EQ(Logged("Cancelling extension of the worker lease"), 1u);
}

TEST_F(ExtendTest, TheServiceForgettingOrDenyingTheLeaseEndsTheLoop) {
  // log is the line expected once, or empty for no check; denials is the number of
  // AccessDeniedAction to wait for.
  struct Case {
    std::string name;
    Answer answer;
    std::string log;
    size_t denials;
  } cases[] = {
      {"410", {.status = 410}, "Worker lease gone, cancelling extension...", 0},
      {"402", {.status = 402, .body = R"({"details":{"reason":"DISABLED"}})"}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->Script("POST", path, {c.answer});
    // This context never ends, so the scripted answer alone can end the loop.
    base::Task t = Start(base::Background());
    EXPECT_TRUE(Ends(t));
    if (!c.log.empty()) {
      EXPECT_EQ(Logged(c.log), 1u);
    }
    if (c.denials) {
      ASSERT_TRUE(rk.WaitFor<broker::AccessDeniedAction>(c.denials));
      EXPECT_EQ(rk.All<broker::AccessDeniedAction>().back().ShortReason, "Service disabled");
    }
  }
  // Neither answer may count as an extension.
  EXPECT_TRUE(rk.All<broker::ExtendedLeaseAction>().empty());
}

TEST_F(ExtendTest, EachCycleLogsTheActivitiesItIsGiven) {
  // The 500 lets the loop go on and the 410 ends it, which makes exactly two cycles. ExtendLease
  // can therefore run on the test's own task without a cancel.
  svc->Script("POST", path, {{.status = 500}, {.status = 410}});
  int calls = 0;
  client->ExtendLease(base::Background(), lease, 3, [&] {
    // The first cycle gets one activity and the second none, so both log lines are produced once.
    if (calls++ > 0) return Activities{};
    return Activities{{Activity{"port", PortActivityDetails{1, 8080}, base::RealClock().Now(), "active"}}};
  });
  EXPECT_EQ(calls, 2);
  bool found = false;
  for (const auto& r : log->Records()) {
    if (r.message != "Activities since the last extension") continue;
    found = true;
    EXPECT_EQ(logs::Find(r, "index")->int64(), 3);
    EXPECT_EQ(logs::Find(r, "worker_id")->str(), "lease-9");
    EXPECT_NE(logs::Find(r, "activities")->str().find(":P/>:[8080]]"), std::string::npos);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Logged("No activities to report since the last extension (idle timeout did not expire)"), 1u);
}

TEST_F(ExtendTest, AnUnexpectedStatusIsLoggedAndTheLoopGoesOn) {
  svc->Script("POST", path, {{.status = 500}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  // A second request proves that the loop outlived the 500. The script is used up by then, so this
  // request is held until the cancel.
  ASSERT_TRUE(svc->WaitRequests("POST", path, 2));
  ASSERT_TRUE(svc->WaitHeld(1));
  cancel();
  EXPECT_TRUE(Ends(t));
  EXPECT_EQ(Logged("Unexpected status from lease endpoint"), 1u);
  bool found = false;
  for (const auto& r : log->Records()) {
    if (r.message != "Extension failed") continue;
    // The ErrValidator prefix is added by the request builder, because the status error is raised
    // in its validator step.
    auto err = logs::Find(r, "err");
    found = err && err->Text() ==
                       "ErrValidator: unexpected worker lease-9 extension status: 500 Internal Server Error";
  }
  EXPECT_TRUE(found);
}

// The wait polls up to 200 times at 50 ms, 10 seconds in all, while two failed cycles need about
// two ticks.
TEST_F(ExtendTest, AnUnreachableEndpointIsRetriedAtTheNextTick) {
  lease.LeaseExtensionEndpoint = "http://127.0.0.1:1/lease/lease-9/extend";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task t = Start(ctx);
  // Two failed cycles: the loop did not end on the first.
  for (int i = 0; i < 200 && Logged("Extension failed") < 2; ++i) (void)base::Sleep(base::Background(), 50ms);
  cancel();
  EXPECT_TRUE(Ends(t));
  EXPECT_GE(Logged("Extension failed"), 2u);
}

TEST_F(LeaseClientTest, TerminateSucceedsOnNoContentAndFailsOnServerErrors) {
  // The terminate address is derived from the extension endpoint: the last path segment goes and
  // the query stays, so /lease/lease-4/extend?zone=eu is deleted as /lease/lease-4 with zone=eu.
  Lease l{"lease-4", svc->ExtensionEndpoint("lease-4") + "?zone=eu", {}};
  // An Error that tests false means success.
  EXPECT_FALSE(client->TerminateLease(base::Background(), l, 0));
  auto req = svc->Requests("DELETE", "/lease/lease-4");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].query.Get("zone"), "eu");
  EXPECT_EQ(Logged("Worker terminated"), 1u);

  svc->Script("DELETE", "/lease/lease-4", {{.status = 410}});
  EXPECT_FALSE(client->TerminateLease(base::Background(), l, 0));
  EXPECT_EQ(Logged("Worker already terminated"), 1u);

  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {500, "terminate worker lease-4: unexpected status: 500 Internal Server Error"},
      {404, "terminate worker lease-4: unexpected status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    // One answer per call, used up by it, so the cases can share a path.
    svc->Script("DELETE", "/lease/lease-4", {{.status = c.status, .body = "nope"}});
    base::Error err = client->TerminateLease(base::Background(), l, 0);
    EXPECT_EQ(err.Message(), c.want);
  }
  bool body_logged = false;
  for (const auto& r : log->Records()) {
    if (r.message != "Unexpected response during the worker termination") continue;
    auto b = logs::Find(r, "body");
    // The answer's body goes to the log; the error texts wanted above hold the status without it.
    body_logged = b && b->str() == "nope";
  }
  EXPECT_TRUE(body_logged);

  Lease dead{"lease-4", "http://127.0.0.1:1/lease/lease-4/extend", {}};
  base::Error refused = client->TerminateLease(base::Background(), dead, 0);
  // With no answer at all the error keeps its transport kind, so a caller can tell it from a
  // refused status.
  EXPECT_TRUE(base::IsKind(refused, requests::ErrTransport)) << refused.Message();
}

}  // namespace
}  // namespace agent::lease
