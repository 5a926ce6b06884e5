/*
 * Runs the lease-conservation middleware in front of handlers that record how each call arrives,
 * then checks the marks on the call and what was remembered about containers. Classify sends one
 * request through a new middleware and reads both marks from the context the next handler
 * receives. The later tests go through RecordingNext, whose canned answers supply the container
 * ids to be recorded. Those ids outlive a single middleware, so a test can record through one
 * instance and look through another, and ids must differ between tests.
 */
#include "agent/pkg/velkor/conservation.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/support_test.h"

namespace agent::velkor {
namespace {

using testkit::RecordingNext;
using testkit::ServeOne;

// How a call reached the next handler: internal, and a client's version call.
struct Marks {
  bool internal = false;
  bool version = false;
  friend bool operator==(const Marks&, const Marks&) = default;
};

// Sends one request through a new middleware and returns the marks the next handler saw. The hash
// goes into the request's context rather than a header; the table uses it to show that a plain
// Go-http-client ping is internal without a hash and ordinary with "h".
Marks Classify(const std::string& method, const std::string& target, const std::map<std::string, std::string>& headers,
               const std::string& hash = "") {
  std::vector<Marks> got;
  auto h = NewLeaseConservationMiddleware()(
      base::http::MakeHandler([&](base::http::ResponseWriter& w, base::http::Request& r) {
        got.push_back({lease::IsInternalCall(r.ctx), IsVersionCall(r.ctx)});
        w.WriteHeader(200);
      }));
  base::http::Header hd;
  for (const auto& [k, v] : headers) hd.Set(k, v);
  ServeOne(h, method, target, "", hd, lease::RequestHashContext(base::Context(), hash));
  // The middleware marks a call but must still pass it on exactly once. A failed EXPECT does not
  // stop the test, so the empty case below returns default marks instead of indexing an empty
  // vector.
  EXPECT_EQ(got.size(), 1u) << target;
  return got.empty() ? Marks{} : got[0];
}

TEST(LeaseConservationTest, ClassifiesCallsThatNeitherStartNorKeepALease) {
  // A version call is also internal, so the version mark does not appear alone in the table.
  // "/v1.44/_ping" from curl expects both marks, while "/v1/_ping" and "/v1.44/versions" expect
  // the internal one alone.
  constexpr Marks kOrdinary{false, false}, kInternal{true, false}, kVersion{true, true};
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string hash;
    Marks marks;
  } cases[] = {
      {"GET", "/containers/json", {}, "", kInternal},
      {"GET", "/v1.44/containers/abc/logs", {}, "", kInternal},
      {"POST", "/containers/create", {}, "", kOrdinary},
      {"POST", "/containers/create", {{"X-Caller", "com.velkor.backend.services.vmservice"}}, "", kInternal},
      {"HEAD", "/_ping", {{"User-Agent", "Velkor-Desktop/4.30"}}, "", kInternal},
      // The bare ping, a client's first call, obtains a worker.
      {"HEAD", "/_ping", {{"User-Agent", "curl/8"}}, "", kOrdinary},
      {"GET", "/_ping", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", kOrdinary},
      // A client's version calls are answered from a known worker's versions.
      {"HEAD", "/v1.44/_ping", {{"User-Agent", "curl/8"}}, "", kVersion},
      {"GET", "/version", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", kVersion},
      {"GET", "/v1.41/version", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", kVersion},
      {"GET", "/v1.41/_ping", {{"User-Agent", "docker-sdk-python/5.0.3"}}, "", kVersion},
      {"POST", "/v1.41/_ping", {{"User-Agent", "curl/8"}}, "", kOrdinary},
      // The product's own tools get the idle answers, versions known or not.
      {"GET", "/v1.44/_ping", {{"User-Agent", "Velkor-Desktop/4.30"}}, "", kInternal},
      {"GET", "/version", {{"User-Agent", "VelkorDesktopUI/4.30"}}, "", kInternal},
      {"GET", "/v1.44/version", {{"User-Agent", "Go-http-client/1.1"}}, "", kInternal},
      {"GET", "/v1.44/version", {{"User-Agent", "Go-http-client/1.1"}}, "h", kVersion},
      {"GET", "/v1.44/versions", {{"User-Agent", "curl/8"}}, "", kInternal},
      {"GET", "/v1/_ping", {{"User-Agent", "curl/8"}}, "", kInternal},
      {"GET", "/_ping", {{"User-Agent", "Go-http-client/1.1"}}, "", kInternal},
      {"GET", "/_ping", {{"User-Agent", "Go-http-client/1.1"}}, "h", kOrdinary},
      {"GET", "/_ping", {{"User-Agent", "Velkor-Client/1.0"}}, "h", kInternal},
      {"POST", "/v1.44/events", {}, "", kInternal},
      {"POST", "/events", {}, "", kInternal},
      {"POST", "/x/v1.44/events/y", {}, "", kInternal},
      {"GET", "/containers/tarnix_tarnmill_0/json", {}, "", kInternal},
  };
  for (const auto& c : cases) {
    Marks got = Classify(c.method, c.target, c.headers, c.hash);
    // A case has at most one header, so its value is enough to tell apart the cases that share a
    // method and target.
    const std::string from = c.headers.empty() ? "" : c.headers.begin()->second;
    EXPECT_EQ(got.internal, c.marks.internal) << c.method << " " << c.target << " " << from;
    EXPECT_EQ(got.version, c.marks.version) << c.method << " " << c.target << " " << from;
  }
}

TEST(LeaseConservationTest, SystemContainersAreTrackedByTheirFullId) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  RecordingNext created(201, R"({"Id":")" + id + R"(","Warnings":[]})");
  auto h = NewLeaseConservationMiddleware()(created.Handler());
  const std::string body = R"({"Image":"x","Labels":{"com.velkor.desktop.service":"1"}})";
  // The label in the body makes this create internal, and the Id in the 201 answer is what gets
  // recorded. The body must reach the next handler byte for byte although it was inspected.
  ServeOne(h, "POST", "/containers/create", body);
  ASSERT_EQ(created.reached().size(), 1u);
  EXPECT_TRUE(created.reached()[0].internal);
  EXPECT_EQ(created.reached()[0].body, body);
  EXPECT_TRUE(IsSystemContainer(id));

  RecordingNext next(204);
  // A second middleware instance, which did not see the create, still knows the id because the set
  // belongs to the process.
  auto actions = NewLeaseConservationMiddleware()(next.Handler());
  ServeOne(actions, "POST", "/v1.44/containers/" + id + "/start");
  // A start by a name that was not recorded stays ordinary, and so does the DELETE below even
  // though its id is recorded.
  ServeOne(actions, "POST", "/containers/systemname/start");
  ServeOne(actions, "DELETE", "/containers/" + id);
  auto got = next.reached();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].internal);
  EXPECT_FALSE(got[1].internal);
  EXPECT_FALSE(got[2].internal);
}

TEST(LeaseConservationTest, OnlyTheFirstSystemListingIsRecorded) {
  // Percent-decoded, the filter is {"label":{"com.velkor.desktop.service":true}}.
  const std::string filters = "filters=%7B%22label%22%3A%7B%22com.velkor.desktop.service%22%3Atrue%7D%7D";
  RecordingNext first(200, R"([{"Id":"listed1","Labels":{"com.velkor.desktop.service":""}}])");
  auto h1 = NewLeaseConservationMiddleware()(first.Handler());
  ServeOne(h1, "GET", "/v1.44/containers/json?" + filters);
  RecordingNext second(200, R"([{"Id":"listed2","Labels":{"com.velkor.desktop.service":""}}])");
  // A new middleware does not start the recording afresh: "listed2" is answered to the client as
  // it came but not remembered. Another test that sent this listing earlier in the same process
  // would use up the first time and break the check on "listed1".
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
  // "not json{" is 9 bytes, so the length still fits the body after the middleware has read it and
  // put it back.
  EXPECT_EQ(next.reached()[0].header.Get("Content-Length"), "9");
  EXPECT_FALSE(next.reached()[0].internal);
}

}  // namespace
}  // namespace agent::velkor
