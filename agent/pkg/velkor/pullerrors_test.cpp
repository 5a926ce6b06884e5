#include "agent/pkg/velkor/pullerrors.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/support_test.h"

namespace agent::velkor {
namespace {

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

TEST(InfoMiddlewareTest, TheCallbackChangesOnlyItsMembers) {
  const std::string engine_info =
      R"({"ID":"e1", "ServerVersion":"27.0.1", "Unknown":{"keep":[1,2]}, "MemTotal":8589934592})" "\n";
  testkit::RecordingNext next(200, engine_info);
  auto mw = NewInfoMiddleware([](engine::api::types::system::Info i) {
    i.ServerVersion = "custom";
    return i;
  })(next.Handler());
  auto served = testkit::ServeOne(mw, "GET", "/v1.44/info");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body,
            R"({"ID":"e1", "ServerVersion":"custom", "Unknown":{"keep":[1,2]}, "MemTotal":8589934592})" "\n");
  EXPECT_EQ(served.header.Get("Content-Length"), std::to_string(served.body.size()));
}

TEST(InfoMiddlewareTest, OtherAnswersPassUntouched) {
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
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace agent::velkor
