#include "agent/pkg/velkor/pullerrors.h"

#include <gtest/gtest.h>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkor/support_test.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/forward.h"
#include "testing/engineserver/server.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::velkor {
namespace {

// Keeps the events in memory. The tests read them without the lock once ServeOne has returned,
// because the middleware enqueues before it hands the response back.
class Sink : public ErrorSink {
 public:
  void Enqueue(ErrorEvent e) override {
    std::lock_guard lk(mu_);
    events.push_back(std::move(e));
  }
  std::mutex mu_;  // guards events
  std::vector<ErrorEvent> events;
};

TEST(ErrorMiddlewareTest, FailedPullsBecomeEventsAndTheAnswerPassesUnchanged) {
  // The cases also cover the route: a version prefix matches, an empty fromImage still matches but
  // leaves no key in the data, and a request with only fromSrc does not match, so its 404 makes no
  // event.
  struct Case {
    std::string target;
    int status;
    std::string want_type;  // "" for no event
    std::map<std::string, std::string> want_data;
  } cases[] = {
      {"/images/create?fromImage=alpine&tag=3.19", 404, "IMAGE_PULL", {{"fromImage", "alpine"}, {"tag", "3.19"}}},
      {"/v1.44/images/create?fromImage=alpine&platform=linux%2Famd64", 429, "PULL_RATE_LIMIT",
       {{"fromImage", "alpine"}, {"platform", "linux/amd64"}}},
      {"/images/create?fromImage=&tag=1", 404, "IMAGE_PULL", {{"tag", "1"}}},
      {"/images/create?fromImage=alpine", 200, "", {}},
      {"/images/create?fromSrc=-", 404, "", {}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<Sink>();
    base::http::Header h;
    // Set on the response, which is where the middleware takes the event's lease ID from.
    h.Set("x-qxc-lease-id", "lease-1");
    testkit::RecordingNext next(c.status, R"({"message":"pull access denied"})", h);
    auto mw = NewErrorMiddleware(sink, logs::Slog())(next.Handler());
    auto served = testkit::ServeOne(mw, "POST", c.target);
    EXPECT_EQ(served.status, c.status) << c.target;
    EXPECT_EQ(served.body, R"({"message":"pull access denied"})") << c.target;
    if (c.want_type.empty()) {
      EXPECT_TRUE(sink->events.empty()) << c.target;
      continue;
    }
    ASSERT_EQ(sink->events.size(), 1u) << c.target;
    EXPECT_EQ(sink->events[0].Type, c.want_type);
    EXPECT_EQ(sink->events[0].Source, "VELKOR_DAEMON_API");
    EXPECT_EQ(sink->events[0].Data, c.want_data) << c.target;
    EXPECT_EQ(sink->events[0].Lease.ID, "lease-1");
  }
}

// A pull through the middleware in front of the stand-in engine, its error
// events submitted by the lease client to the stand-in ingestion endpoint.
class PullErrorIngestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = ::testing::leaseservice::LeaseService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    auto engine = ::testing::engineserver::Server::StartTCP();
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    // Every pull gets this canned 404, with the lease header that the event must carry.
    auto answer = ::testing::engineserver::ErrorJSON(404, "pull access denied for nosuch");
    answer.header.Set("x-qxc-lease-id", "lease-7");
    engine_->Reply("POST", "/images/create", answer);

    auto client = lease::NewClient(base::http::Client(), logs::Slog(), svc_->EventsURL(), svc_->ErrorEventsURL(),
                                   svc_->UsageURL(), [](const std::string&) {}, nullptr);
    // Submissions end with the test, so no task of it outlives the test by long.
    listener_ = events::ListenToErrorEvents(ctx_, logs::Slog(log_),
                                            [client, ctx = ctx_](const base::Context&, const events::ErrorEvents& e) {
                                              // Submits under the fixture's context instead of the
                                              // one passed in, so cancel_ in TearDown also ends a
                                              // submission that is still hanging.
                                              return client->SubmitErrorEvents(ctx, e);
                                            });
    auto chain = NewMiddlewareChain({NewErrorMiddleware(listener_, logs::Slog())});
    // The error middleware sits between the HTTP server and the forwarder to the engine, so it
    // sees the engine's answer before the client does.
    server_ = std::make_unique<base::http::Server>(chain(::testing::engineserver::Forwarder(*engine_)));
    auto l = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    url_ = "http://" + (*l)->Address();
    // The listener is already open, so a pull can connect before Serve runs. The task uses the
    // fixture through this, so TearDown must wait for it.
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
  }
  void TearDown() override {
    // Cancelling first releases stalled submissions. Closing the server then makes Serve return,
    // which the wait below depends on.
    cancel_();
    // TearDown also runs after a failed assertion in SetUp, when the server and the listener may
    // not exist yet.
    if (server_) server_->Close().Ignore();
    serving_.Wait();
    // The listener's last submissions fail at once with the test's context.
    if (listener_) {
      bool ended = false;
      // Gives the listener 20 seconds to end, so a stuck one fails the test instead of hanging it.
      base::Select(base::OnRecv(listener_->Done(), [&] { ended = true; }),
                   base::OnRecv(base::RealClock().After(std::chrono::seconds(20))));
      EXPECT_TRUE(ended);
    }
  }

  // The status of one pull, or 0 when no answer came within the wait.
  int Pull(const std::string& query) {
    // The limit turns a pull that is held up into a 0, which the callers' comparison with 404
    // reports as a failure.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto req = base::http::NewRequest(ctx, "POST", url_ + "/images/create?" + query, nullptr);
    if (!req) return 0;
    auto resp = base::http::Client().Do(*req);
    if (!resp) return 0;
    (void)base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return (*resp)->status;
  }

  // Must stay above ctx_ and cancel_, which are initialized from it; members are initialized in
  // the order of their declaration.
  std::pair<base::Context, base::CancelFunc> ctxCancel_ = base::WithCancel(base::Background());
  base::Context ctx_ = ctxCancel_.first;
  base::CancelFunc cancel_ = ctxCancel_.second;
  // Receives the listener's log, in which the stalled-ingestion test looks for the message about
  // dropped events.
  std::shared_ptr<logs::RecordingHandler> log_ = std::make_shared<logs::RecordingHandler>();
  std::unique_ptr<::testing::leaseservice::LeaseService> svc_;
  std::unique_ptr<::testing::engineserver::Server> engine_;
  std::shared_ptr<events::ErrorEventsListener> listener_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string url_;
};

TEST_F(PullErrorIngestionTest, AFailedPullIsPostedToTheErrorEventsIngestion) {
  EXPECT_EQ(Pull("fromImage=nosuch&tag=1"), 404);
  // The pull's answer does not wait for the submission, so the request may reach the endpoint
  // after Pull has returned.
  ASSERT_TRUE(svc_->WaitRequests("POST", "/ingest/errors", 1));
  auto got = svc_->Requests("POST", "/ingest/errors");
  base::json::Value v;
  // Unmarshal returns an error, so false means that the body decoded.
  ASSERT_FALSE(base::json::Unmarshal(got[0].body, &v)) << got[0].body;
  ASSERT_EQ(v.Find("events")->size(), 1u) << got[0].body;
  const auto& ev = v.Find("events")->AsArray()[0];
  EXPECT_EQ(ev.Find("source")->AsString(), "VELKOR_DAEMON_API");
  EXPECT_EQ(ev.Find("type")->AsString(), "IMAGE_PULL");
  EXPECT_EQ(ev.Find("data")->Find("fromImage")->AsString(), "nosuch");
  EXPECT_EQ(ev.Find("data")->Find("tag")->AsString(), "1");
  EXPECT_EQ(ev.Find("lease")->Find("id")->AsString(), "lease-7");
}

TEST_F(PullErrorIngestionTest, AStalledIngestionNeverHoldsUpAPullsAnswer) {
  // Every submission is taken in and never answered.
  svc_->Script("POST", "/ingest/errors",
               std::vector<::testing::leaseservice::Answer>(100, {.delay = std::chrono::minutes(5)}));
  // More failed pulls than the listener can hold while its submission hangs.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Pull("fromImage=nosuch" + std::to_string(i)), 404) << "pull " << i;
  // The pulls above show that no answer waited: Pull gives up after 10 seconds, far less than the
  // scripted 5 minutes. A drop shows that the queue really did fill up.
  bool dropped = false;
  // Compares the whole message, so a change to the listener's wording must be made here too.
  for (const auto& m : log_->Messages()) dropped |= m == "Error events queue is full, dropping error event";
  EXPECT_TRUE(dropped);
}

TEST(InfoMiddlewareTest, TheCallbackChangesOnlyItsMembers) {
  // The odd spacing, the unknown member and the final newline would not survive decoding and
  // encoding again, so an exact match shows that the text was edited in place.
  const std::string engine_info =
      R"( {"ID":"e1", "ServerVersion":"27.0.1", "Unknown":{"keep":[1,2]}, "MemTotal":8589934592} )" "\n";
  struct Case {
    const char* name;
    std::string version;  // empty: the callback changes nothing
    std::string want;
  } cases[] = {
      {"changed", "custom",
       R"( {"ID":"e1", "ServerVersion":"custom", "Unknown":{"keep":[1,2]}, "MemTotal":8589934592} )" "\n"},
      {"unchanged", "", engine_info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RecordingNext next(200, engine_info);
    auto mw = NewInfoMiddleware([&](engine::api::types::system::Info i) {
      // With an empty version the record comes back equal, which takes the path that returns the
      // engine's body without encoding anything.
      if (!c.version.empty()) i.ServerVersion = c.version;
      return i;
    })(next.Handler());
    auto served = testkit::ServeOne(mw, "GET", "/v1.44/info");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, c.want);
    // The middleware sets this header itself on both paths, from the text it is about to serve.
    EXPECT_EQ(served.header.Get("Content-Length"), std::to_string(served.body.size()));
  }
}

TEST(InfoMiddlewareTest, OtherAnswersPassUntouched) {
  // The two cases leave at different points: the 503 passes before its body is read, while "not
  // json" is read, fails to decode and is put back.
  struct Case {
    int status;
    std::string body;
  } cases[] = {{503, R"({"message":"down"})"}, {200, "not json"}};
  for (const auto& c : cases) {
    testkit::RecordingNext next(c.status, c.body);
    bool called = false;
    auto mw = NewInfoMiddleware([&](engine::api::types::system::Info i) {
      called = true;
      return i;
    })(next.Handler());
    auto served = testkit::ServeOne(mw, "GET", "/info");
    EXPECT_EQ(served.status, c.status);
    EXPECT_EQ(served.body, c.body);
    // The callback must run only on a record that was decoded, never on an empty one.
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace agent::velkor
