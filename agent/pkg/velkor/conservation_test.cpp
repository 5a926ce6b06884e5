#include "agent/pkg/velkor/conservation.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/support_test.h"

namespace agent::velkor {
namespace {

using testkit::RecordingNext;
using testkit::ServeOne;

bool Internal(const std::string& method, const std::string& target, const std::map<std::string, std::string>& headers,
              const std::string& hash = "") {
  RecordingNext next(200);
  auto h = NewLeaseConservationMiddleware()(next.Handler());
  base::http::Header hd;
  for (const auto& [k, v] : headers) hd.Set(k, v);
  ServeOne(h, method, target, "", hd, lease::RequestHashContext(base::Context(), hash));
  auto got = next.reached();
  EXPECT_EQ(got.size(), 1u) << target;
  return !got.empty() && got[0].internal;
}

TEST(LeaseConservationTest, ClassifiesCallsThatNeitherStartNorKeepALease) {
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string hash;
    bool internal;
  } cases[] = {
      {"GET", "/containers/json", {}, "", true},
      {"GET", "/v1.44/containers/abc/logs", {}, "", true},
      {"POST", "/containers/create", {}, "", false},
      {"POST", "/containers/create", {{"X-Caller", "com.velkor.backend.services.vmservice"}}, "", true},
      {"HEAD", "/_ping", {{"User-Agent", "Velkor-Desktop/4.30"}}, "", true},
      {"HEAD", "/_ping", {{"User-Agent", "curl/8"}}, "", false},
      // A client learning the engine's version gets it from a worker,
      // whichever form of ping it sends.
      {"HEAD", "/v1.44/_ping", {{"User-Agent", "curl/8"}}, "", false},
      {"GET", "/version", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", false},
      {"GET", "/v1.41/version", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", false},
      {"GET", "/v1.41/_ping", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", false},
      {"GET", "/v1.44/_ping", {{"User-Agent", "Velkor-Desktop/4.30"}}, "", true},
      {"GET", "/version", {{"User-Agent", "VelkorDesktopUI/4.30"}}, "", true},
      {"GET", "/v1.44/version", {{"User-Agent", "Go-http-client/1.1"}}, "", true},
      {"GET", "/v1.44/versions", {{"User-Agent", "curl/8"}}, "", true},
      {"GET", "/v1/_ping", {{"User-Agent", "curl/8"}}, "", true},
      {"GET", "/_ping", {{"User-Agent", "Go-http-client/1.1"}}, "", true},
      {"GET", "/_ping", {{"User-Agent", "Go-http-client/1.1"}}, "h", false},
      {"GET", "/_ping", {{"User-Agent", "Velkor-Client/1.0"}}, "h", true},
      {"POST", "/v1.44/events", {}, "", true},
      {"POST", "/events", {}, "", true},
      {"POST", "/x/v1.44/events/y", {}, "", true},
      {"GET", "/containers/tarnix_tarnmill_0/json", {}, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Internal(c.method, c.target, c.headers, c.hash), c.internal) << c.method << " " << c.target;
  }
}

TEST(LeaseConservationTest, SystemContainersAreTrackedByTheirFullId) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  RecordingNext created(201, R"({"Id":")" + id + R"(","Warnings":[]})");
  auto h = NewLeaseConservationMiddleware()(created.Handler());
  const std::string body = R"({"Image":"x","Labels":{"com.velkor.desktop.service":"1"}})";
  ServeOne(h, "POST", "/containers/create", body);
  ASSERT_EQ(created.reached().size(), 1u);
  EXPECT_TRUE(created.reached()[0].internal);
  EXPECT_EQ(created.reached()[0].body, body);
  EXPECT_TRUE(IsSystemContainer(id));

  RecordingNext next(204);
  auto actions = NewLeaseConservationMiddleware()(next.Handler());
  ServeOne(actions, "POST", "/v1.44/containers/" + id + "/start");
  ServeOne(actions, "POST", "/containers/systemname/start");
  ServeOne(actions, "DELETE", "/containers/" + id);
  auto got = next.reached();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].internal);
  EXPECT_FALSE(got[1].internal);
  EXPECT_FALSE(got[2].internal);
}

TEST(LeaseConservationTest, OnlyTheFirstSystemListingIsRecorded) {
  const std::string filters = "filters=%7B%22label%22%3A%7B%22com.velkor.desktop.service%22%3Atrue%7D%7D";
  RecordingNext first(200, R"([{"Id":"listed1","Labels":{"com.velkor.desktop.service":""}}])");
  auto h1 = NewLeaseConservationMiddleware()(first.Handler());
  ServeOne(h1, "GET", "/v1.44/containers/json?" + filters);
  RecordingNext second(200, R"([{"Id":"listed2","Labels":{"com.velkor.desktop.service":""}}])");
  auto h2 = NewLeaseConservationMiddleware()(second.Handler());
  auto served = ServeOne(h2, "GET", "/containers/json?" + filters);
  EXPECT_EQ(served.body, R"([{"Id":"listed2","Labels":{"com.velkor.desktop.service":""}}])");
  EXPECT_TRUE(IsSystemContainer("listed1"));
  EXPECT_FALSE(IsSystemContainer("listed2"));
}

TEST(LeaseConservationTest, ACreateBodyThatIsNotJSONPassesUnchanged) {
  RecordingNext next(400);
  auto h = NewLeaseConservationMiddleware()(next.Handler());
  ServeOne(h, "POST", "/containers/create", "not json{");
  ASSERT_EQ(next.reached().size(), 1u);
  EXPECT_EQ(next.reached()[0].body, "not json{");
  EXPECT_EQ(next.reached()[0].header.Get("Content-Length"), "9");
  EXPECT_FALSE(next.reached()[0].internal);
}

}  // namespace
}  // namespace agent::velkor
