/*
 * Runs the request builder against a scripted LeaseService and checks the URLs it builds, the kind
 * and text of its failures, what it sends and how much it reads. The fixture starts a service of
 * its own for each test; a test scripts the answer for a method and path before it calls Fetch,
 * then looks at the error, the decoded value or the requests the service recorded. The BuilderURL
 * test needs no service, because URL() sends nothing.
 */
#include "agent/pkg/lease/requests/requests.h"

#include <gtest/gtest.h>

#include "base/net/listener.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::lease::requests {
namespace {

using testing::leaseservice::Answer;
using testing::leaseservice::LeaseService;

struct Doc {
  std::string Name;
};
// The key is written as "name"; decoding takes "NAME" as well, which the POST test below relies
// on.
QV_JSON_RECORD(Doc, QV_FIELD(Name, "name"));

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LeaseService::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null svc.
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
  }
  std::unique_ptr<LeaseService> svc;
};

// Row two replaces capability=old instead of adding a second value. Row three shows the sorting:
// z=1 was there first, yet a=1 comes out in front. The last row changes the path while port and
// query stay.
TEST(BuilderURL, AddsHttpsToAnAddressWithoutSchemeAndRewritesTheQuerySorted) {
  struct Case {
    std::string base;
    std::vector<std::pair<std::string, std::string>> params;
    std::string path;
    std::string want;
  } cases[] = {
      {"zones.example/list", {}, "", "https://zones.example/list"},
      {"http://h/x?b=2&capability=old", {{"capability", "gpu"}}, "", "http://h/x?b=2&capability=gpu"},
      {"http://h/x?z=1", {{"a", "1"}}, "", "http://h/x?a=1&z=1"},
      {"https://h:8443/lease?zone=eu", {}, "/lease/w-1/connection", "https://h:8443/lease/w-1/connection?zone=eu"},
  };
  for (const auto& c : cases) {
    Builder b(c.base);
    for (const auto& [k, v] : c.params) b.Param(k, v);
    // Path("") would wipe the path of the base URL, so a row without a path skips the call.
    if (!c.path.empty()) b.Path(c.path);
    auto u = b.URL();
    ASSERT_TRUE(u) << c.base << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.want) << c.base;
  }
}

TEST_F(RequestsTest, EachFailedStepIsItsKindInFrontOfTheCause) {
  svc->Script("GET", "/refused", {{.status = 503, .body = "busy"}});
  svc->Script("GET", "/garbled", {{.status = 200, .body = "{not json"}});
  // Port 0 picks a free port; once the listener is closed, connecting to its address fails, which
  // gives the transport row its failure.
  auto closed = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string dead = "http://" + (*closed)->Address() + "/x";
  (*closed)->Close().Ignore();

  struct Case {
    std::string url;
    const base::Kind* kind;
    std::string prefix;
  } cases[] = {
      {"http://h/%zz", &ErrURL, "ErrURL: parse \"http://h/%zz\""},
      {dead, &ErrTransport, "ErrTransport: Get \"" + dead + "\": "},
      {svc->URL() + "/refused", &ErrValidator,
       "ErrValidator: response error for " + svc->URL() + "/refused: unexpected status: 503"},
      {svc->URL() + "/garbled", &ErrHandler, "ErrHandler: "},
  };
  // Each row decodes into doc, but only the garbled one gets that far: the 503 is refused before
  // its body "busy" is read as JSON.
  for (const auto& c : cases) {
    Doc doc;
    base::Error err = Builder(c.url).ToJSON(&doc).Fetch(base::Background());
    ASSERT_TRUE(err) << c.url;
    EXPECT_TRUE(base::IsKind(err, *c.kind)) << err.Message();
    // Finding the prefix at position 0 means the message starts with it. What follows in the
    // transport and decoding rows is left open.
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
}

TEST_F(RequestsTest, TransportAndURLFailuresCarryTheirURL) {
  // "%zz" is not a valid escape, so parsing fails before anything is sent.
  base::Error err = Builder("http://h/%zz").Fetch(base::Background());
  // As looks through the ErrURL wrapping to the URLError beneath it.
  auto* u = base::As<URLError>(err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->URL, "http://h/%zz");
}

TEST_F(RequestsTest, SendsMethodHeadersAndBodyAndDecodesTheAnswer) {
  svc->Script("POST", "/doc", {{.status = 201, .body = R"({"NAME":"x"})"}});
  Doc in{"sent"}, out;
  base::Error err = Builder(svc->URL() + "/doc")
                        .Post()
                        .BodyJSON(in)
                        .ContentType("application/json")
                        .Header("X-Test", "1")
                        .ToJSON(&out)
                        .Fetch(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Name, "x");
  auto got = svc->Requests("POST", "/doc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"name":"sent"})");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header.Get("X-Test"), "1");
}

TEST_F(RequestsTest, ValidatorsReplaceTheDefaultStatusCheck) {
  svc->Script("GET", "/gone", {{.status = 410, .body = "gone"}});
  std::string seen;
  // The default check takes 200 to 204 and would refuse 410, so the handler runs only because the
  // added check stands in its place.
  base::Error err = Builder(svc->URL() + "/gone")
                        .AddValidator(CheckStatus({200, 410}))
                        .Handle([&](base::http::Response& r) -> base::Error {
                          auto b = Builder::ReadBody(r);
                          if (b) seen = *b;
                          // After a good read this is the empty error, which counts as success.
                          return b.error();
                        })
                        .Fetch(base::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, "gone");
}

TEST_F(RequestsTest, AnAnswerReadWholeHasASizeLimit) {
  // Valid JSON of exactly n bytes.
  auto doc = [](size_t n) { return R"({"name":")" + std::string(n - 11, 'x') + R"("})"; };
  // The limit itself still passes; one byte more fails.
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{kMaxBodySize, true}, {kMaxBodySize + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    svc->Script("GET", "/big", {{.status = 200, .body = doc(c.size)}});
    Doc out;
    base::Error err = Builder(svc->URL() + "/big").ToJSON(&out).Fetch(base::Background());
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      // The JSON around the name takes 11 bytes, so a body of 8388608 bytes holds a name of
      // 8388597.
      EXPECT_EQ(out.Name.size(), c.size - 11);
      continue;
    }
    ASSERT_TRUE(err);
    // The 200 passed the status check; the failure comes from ReadBody inside ToJSON, which Fetch
    // reports as a handler failure.
    EXPECT_TRUE(base::IsKind(err, ErrHandler)) << err.Message();
    EXPECT_NE(err.Message().find("larger than " + std::to_string(kMaxBodySize) + " bytes"), std::string::npos)
        << err.Message();
  }
}

}  // namespace
}  // namespace agent::lease::requests
