/*
 * Checks the answers given without an engine as an HTTP client receives them. Serve puts a handler
 * behind a loopback server and Call sends one request and copies status, headers and body into an
 * Answer, which the tests compare with tables of cases. The tables cover the idle engine, the
 * pings, the refusals behind a middleware, and the choice idleAnswer makes from the call's context
 * and the cached versions. The last test calls stripAPIVersion directly, with no server.
 */
#include "agent/pkg/lease/manage/idle.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/conservation.h"
#include "base/http/client.h"
#include "base/io.h"
#include "testing/httptest/testserver.h"
#include "testing/support/tempdir.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

// Holds copies, so it stays valid after the response and the server are gone.
struct Answer {
  int status = 0;
  base::http::Header header;
  std::string body;
};

// The handlers behind a real HTTP server on loopback, as clients meet them.
class IdleAnswers : public ::testing::Test {
 protected:
  // The caller owns the server and has to keep the pointer for as long as it sends requests.
  static std::unique_ptr<testing::httptest::TestServer> Serve(base::http::HandlerPtr h) {
    auto srv = testing::httptest::TestServer::StartTCP(std::move(h));
    EXPECT_TRUE(srv.ok()) << srv.error().Message();
    return std::move(*srv);
  }

  // Makes one exchange with a time limit, so a handler that hangs fails the test and does not
  // block it. The target goes behind the server's URL as it is, query included.
  static Answer Call(testing::httptest::TestServer& srv, const std::string& method, const std::string& target) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    // Only a POST carries a body, a small JSON object; the handlers under test never read it.
    auto req = base::http::NewRequest(ctx, method, srv.URL() + target,
                                      method == "POST" ? base::http::StringBody("{}") : nullptr);
    EXPECT_TRUE(req.ok());
    base::http::Client c(srv.NewTransport());
    auto resp = c.Do(*req);
    cancel();
    if (!resp.ok()) {
      ADD_FAILURE() << method << " " << target << ": " << resp.error().Message();
      // The empty Answer has status 0, which no case that gets this far expects, so the caller's
      // comparison fails as well.
      return {};
    }
    Answer a{.status = (*resp)->status, .header = (*resp)->header};
    auto body = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    // The marker differs from each expected body, so a failed read cannot pass for an answer that
    // is rightly empty.
    a.body = body.ok() ? *body : "<unreadable>";
    return a;
  }
};

TEST_F(IdleAnswers, IdleHandlerImitatesAnEmptyEngine) {
  auto srv = Serve(idleHandler());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The info record is fetched once and checked for the three fields the idle engine sets. The
  // whole text then serves as the expected body of "/v1.43/info", which shows that the prefix
  // changes nothing.
  const std::string kInfo = Call(*srv, "GET", "/info").body;
  EXPECT_NE(kInfo.find("\"Name\":\"offload-idle\""), std::string::npos) << kInfo;
  EXPECT_NE(kInfo.find("\"VelkorRootDir\":\"/var/lib/velkor\""), std::string::npos) << kInfo;
  EXPECT_NE(kInfo.find("\"Labels\":[\"cloud.velkor.run.engine=idle\"]"), std::string::npos) << kInfo;
  // Three 503 cases mark the edges of the version prefix: "/v1/info" has no minor number and
  // "/v1.43" has no rest, so both stay as they are, while "/v1.43/" becomes "/", which the idle
  // engine does not know. "/images/json?all=1" shows that the query is no part of the compared
  // path.
  const Case cases[] = {
      {"GET", "/v1.43/info", 200, kInfo},
      {"GET", "/version", 200,
       "{\"Platform\":{\"Name\":\"Velkor Engine - Community\"},\"Version\":\"\",\"ApiVersion\":\"\","
       "\"GitCommit\":\"\",\"GoVersion\":\"\",\"Os\":\"linux\",\"Arch\":\"amd64\"}\n"},
      {"GET", "/volumes", 200, "{\"Volumes\":[],\"Warnings\":[]}\n"},
      {"GET", "/v1.44/networks", 200, "[]\n"},
      {"GET", "/system/df", 200, "{\"LayersSize\":0,\"Images\":[],\"Containers\":[],\"Volumes\":[],\"BuildCache\":[]}\n"},
      {"GET", "/images/json?all=1", 200, "[]\n"},
      {"GET", "/containers/json", 200, "[]\n"},
      {"POST", "/containers/create", 404, "{\"message\":\"No such container\"}\n"},
      {"GET", "/containers/abc/json", 404, "{\"message\":\"No such container\"}\n"},
      {"GET", "/containers/", 404, "{\"message\":\"No such container\"}\n"},
      {"DELETE", "/images/alpine", 404, "{\"message\":\"No such image\"}\n"},
      {"GET", "/events", 200, ""},
      {"GET", "/v1/info", 503, "Worker is not obtained yet\n"},
      {"GET", "/v1.43", 503, "Worker is not obtained yet\n"},
      {"GET", "/v1.43/", 503, "Worker is not obtained yet\n"},
      {"POST", "/build", 503, "Worker is not obtained yet\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call(*srv, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    // Only the 503 is a plain-text error. The 404s imitate the engine and are JSON, and the event
    // stream has the JSON type even with an empty body.
    std::string want_type = c.status == 503 ? "text/plain; charset=utf-8" : "application/json";
    EXPECT_EQ(a.header.Get("Content-Type"), want_type) << c.method << " " << c.target;
  }
}

// Both handlers answer a ping with headers alone, so the body is empty for GET as well as HEAD.
// The versioned path is tried on the idle handler only, because the embedded one does not strip
// prefixes.
TEST_F(IdleAnswers, PingCarriesTheApiVersionOnGetAndHead) {
  auto idle = Serve(idleHandler());
  auto embedded = Serve(embeddedNotStartedHandler());
  struct Case {
    testing::httptest::TestServer* srv;
    std::string method, target, version;
  };
  const Case cases[] = {
      {idle.get(), "GET", "/_ping", "1.51"},       {idle.get(), "HEAD", "/_ping", "1.51"},
      {idle.get(), "HEAD", "/v1.43/_ping", "1.51"}, {embedded.get(), "GET", "/_ping", "1.42"},
      {embedded.get(), "HEAD", "/_ping", "1.42"},
  };
  for (const auto& c : cases) {
    Answer a = Call(*c.srv, c.method, c.target);
    EXPECT_EQ(a.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header.Get("Api-Version"), c.version) << c.method << " " << c.target;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain");
    EXPECT_EQ(a.header.Get("Ostype"), "linux");
    EXPECT_EQ(a.header.Get("Drove"), "inactive");
    EXPECT_EQ(a.header.Get("Velkor-Experimental"), "false");
  }
}

TEST_F(IdleAnswers, FixedRefusalsArePlainTextWithNosniffAndNoStaleLength) {
  // A middleware in front has already set a length for some other body.
  auto stale = [](base::http::HandlerPtr next) {
    // Captures next by value: the wrapper lives on in the server after stale has returned. The
    // length is set before next runs, so the refusal has to replace it.
    return base::http::MakeHandler([next](base::http::ResponseWriter& w, base::http::Request& r) {
      w.Header().Set("Content-Length", "999");
      next->ServeHTTP(w, r);
    });
  };
  auto stopping = Serve(stale(workerStoppingHandler()));
  auto embedded = Serve(stale(embeddedNotStartedHandler()));
  auto local = Serve(stale(localRuntimeUnavailableHandler("default")));
  auto idle = Serve(stale(idleHandler()));
  struct Case {
    testing::httptest::TestServer* srv;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {stopping.get(), "/containers/json", 502, "Worker is stopping\n"},
      {embedded.get(), "/info", 503, "Embedded runtime VM is not started\n"},
      // The embedded answer compares the path as sent.
      {embedded.get(), "/v1.42/_ping", 503, "Embedded runtime VM is not started\n"},
      {local.get(), "/_ping", 503, "Local runtime default is not available\n"},
      {idle.get(), "/build", 503, "Worker is not obtained yet\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call(*c.srv, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    // The length must be that of the text with its line break, 19 for "Worker is stopping\n", and
    // not the 999 set in front. A client trusting 999 would wait for bytes that never come.
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size())) << c.target;
  }
}

// A cloud slot without a worker answers a client's version call from the
// versions of the worker it held last; while it knows none, the call waits
// for a worker (no answer here). Other internal calls, the product's own
// version calls among them, get the idle engine either way.
TEST_F(IdleAnswers, VersionCallsGetTheLastWorkersVersionsOrWaitForAWorker) {
  // The version answer must be this text plus a line break, and the pings must carry its
  // "ApiVersion", 1.41, in place of the idle engine's 1.51.
  const std::string record = R"({"Platform":{"Name":"podman"},"Version":"4.3.1","ApiVersion":"1.41","Os":"linux"})";
  ::testing::support::TempDir dir{"idle_test"};
  // Two caches with different numbers share one store. The versions are saved through the second
  // only, and the cases below expect the first to know none, so one slot's versions must not show
  // up in another.
  cachedLease unknown{0, leasesOf(state::NewStore({state::WithDir(dir.path())}))};
  cachedLease known{1, unknown.store};
  ASSERT_FALSE(known.saveVersions(record));
  // Only the context tells the two callers apart: the same GET of "/version" waits with this one
  // and gets the idle engine's answer with the plain one.
  const base::Context client = velkor::VersionCallContext(base::Background());
  const base::Context own = base::Background();
  const std::string kIdleVersion = Call(*Serve(idleHandler()), "GET", "/version").body;
  struct Case {
    // References, so the table copies neither caches nor contexts, and the loop can tell a
    // client's case by comparing the address of call.
    const cachedLease& cache;
    const base::Context& call;
    std::string method, target;
    bool waits;  // no answer: the call needs a worker
    int status;
    std::string body, apiVersion;
  };
  // With versions known, the two callers get the same ping. Container paths fall through to the
  // idle engine in both states, with the version prefix still stripped.
  const Case cases[] = {
      {unknown, client, "GET", "/version", true, 0, "", ""},
      {unknown, client, "HEAD", "/v1.41/_ping", true, 0, "", ""},
      {unknown, own, "GET", "/version", false, 200, kIdleVersion, ""},
      {unknown, own, "GET", "/_ping", false, 200, "", "1.51"},
      {unknown, own, "GET", "/containers/json", false, 200, "[]\n", ""},
      {known, client, "GET", "/v1.41/version", false, 200, record + "\n", ""},
      {known, client, "HEAD", "/v1.41/_ping", false, 200, "", "1.41"},
      {known, client, "GET", "/v1.41/_ping", false, 200, "OK", "1.41"},
      {known, own, "GET", "/_ping", false, 200, "OK", "1.41"},
      {known, own, "GET", "/v1.41/containers/json", false, 200, "[]\n", ""},
      {known, own, "GET", "/containers/abc/json", false, 404, "{\"message\":\"No such container\"}\n", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target + (&c.call == &client ? " (client)" : " (own)");
    base::http::HandlerPtr h = idleAnswer(c.call, c.cache);
    // A null handler is the expected result of the waiting cases, and it must be sorted out before
    // Serve, which needs a real one.
    ASSERT_EQ(h == nullptr, c.waits) << what;
    if (!h) continue;
    // The temporary server lives until the end of this full expression, so it is up for the whole
    // exchange and gone before the checks.
    Answer a = Call(*Serve(h), c.method, c.target);
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.body, c.body) << what;
    EXPECT_EQ(a.header.Get("Api-Version"), c.apiVersion) << what;
  }
}

TEST(StripAPIVersion, OnlyAVersionWithMajorMinorAndARest) {
  // The numbers may have several digits, as in "/v12.345/a/b". A letter in place of the major
  // number or right after the minor one leaves the path whole: "/v1.43x/info" stops at the x,
  // where a slash is required.
  const std::pair<std::string, std::string> cases[] = {
      {"/v1.43/info", "/info"}, {"/v1.43/", "/"},         {"/v1.43", "/v1.43"},
      {"/v1/info", "/v1/info"}, {"/v12.345/a/b", "/a/b"}, {"/vx.1/info", "/vx.1/info"},
      {"/info", "/info"},       {"/v1.43x/info", "/v1.43x/info"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripAPIVersion(in), want) << in;
}

}  // namespace
}  // namespace agent::lease::manage
