/*
 * Runs a real callback server on a loopback port and plays both of its partners: a browser that
 * calls the callback address, and the sign-in flow that awaits the callback and hands back a
 * result. A call with the right state is held open until the flow answers, so such a fetch runs on
 * its own task while the test calls Await and then Success, Fail or stop. Refused calls,
 * preflights and other paths are answered at once and are fetched inline. The last test needs no
 * server and checks how the error page's address is escaped.
 */
#include "agent/pkg/token/callback_server.h"

#include <gtest/gtest.h>

#include "agent/pkg/token/profile.h"
#include "base/task.h"
#include "base/url/url.h"
#include "base/url/values.h"
#include "testing/cloud/browser.h"

namespace agent::token {
namespace {

using testing::cloud::Hop;
using testing::cloud::TestBrowser;

// Already in origin form (lower case, no port, path or trailing slash), so the preflight test can
// compare the allowed origin with it directly.
constexpr const char* kWeb = "https://app.test.example";
constexpr const char* kIID = "iid-7";
// The query strings below spell this value out as "state=s", so the two must change together.
constexpr const char* kState = "s";

// An address that does not parse gives empty values, so the caller's expectations fail instead of
// the test crashing.
base::url::Values QueryOf(const std::string& url) {
  auto u = base::url::Parse(url);
  return u ? base::url::ParseQueryLenient(u->raw_query) : base::url::Values();
}

// A GET of the callback on a task of its own: its answer waits for the
// flow's result.
struct PendingGet {
  // Empty until the fetch returns; read it only after the task has been waited for.
  std::optional<base::Result<Hop>> hop;
  base::Task task;
  // The task keeps this object and the browser by reference, so both must stay in place until Wait
  // returns. Only the url is copied.
  void Start(const TestBrowser& browser, std::string url) {
    task = base::Go([this, &browser, url] { hop.emplace(browser.Fetch(url)); });
  }
  // Call once, after Start, and only when the flow has given its result or the server's context
  // has ended; until then the handler holds the answer back and this blocks. The result is moved
  // out.
  base::Result<Hop> Wait() {
    task.Wait();
    return std::move(*hop);
  }
};

class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = DefaultSettings();
    settings.web_url = kWeb;
    // With port 0 the system picks a free port, so tests running side by side don't compete for
    // the fixed range.
    settings.callback_port = 0;
    auto [c, cancel] = base::WithCancel(base::Background());
    // Stored before the server starts, because TearDown calls stop even when the assertion below
    // fails.
    ctx = c;
    stop = cancel;
    auto s = StartServer(ctx, kIID, kState, settings);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv = *s;
  }
  void TearDown() override { stop(); }

  std::string CallbackURL(const std::string& query) { return srv->RedirectURI() + "?" + query; }

  Settings settings;
  base::Context ctx;
  base::CancelFunc stop;
  CallbackServerPtr srv;
  TestBrowser browser;
};

TEST_F(CallbackServerTest, ListensOnLoopbackAndNamesItsCallbackAddress) {
  EXPECT_EQ(srv->Addr().rfind("127.0.0.1:", 0), 0u) << srv->Addr();
  EXPECT_EQ(srv->RedirectURI(), "http://" + srv->Addr() + "/oauth/callback");
}

TEST_F(CallbackServerTest, EveryOtherPathGets404) {
  // The third path shows that the callback path is matched whole, not as a prefix.
  for (const char* path : {"/", "/oauth", "/oauth/callback/more", "/favicon.ico"}) {
    auto hop = browser.Fetch("http://" + srv->Addr() + path);
    ASSERT_TRUE(hop.ok()) << path << ": " << hop.error().Message();
    EXPECT_EQ(hop->status, 404) << path;
    EXPECT_EQ(hop->body, "404 page not found\n") << path;
  }
}

// The third case loses its capitals and path but keeps port 8443; the fourth drops 443, the
// default for https, as a browser does in its Origin header.
TEST(CallbackPreflight, AllowsTheWebApplicationsOriginOnly) {
  struct Case {
    std::string web_url;
    std::string origin;
  } cases[] = {
      {"https://app.test.example", "https://app.test.example"},
      {"https://app.test.example/", "https://app.test.example"},
      {"https://App.Test.Example:8443/console/", "https://app.test.example:8443"},
      {"https://app.test.example:443/x", "https://app.test.example"},
      {"http://127.0.0.1:3000/app", "http://127.0.0.1:3000"},
  };
  TestBrowser browser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web_url);
    Settings settings = DefaultSettings();
    settings.web_url = c.web_url;
    settings.callback_port = 0;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto srv = StartServer(ctx, kIID, kState, settings);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    auto hop = browser.Fetch((*srv)->RedirectURI(), "OPTIONS");
    ASSERT_TRUE(hop.ok()) << hop.error().Message();
    EXPECT_EQ(hop->header.Get("Access-Control-Allow-Origin"), c.origin);
    // Cancelling only starts the close on another task; the explicit Close waits until the server
    // is down before the next case begins.
    cancel();
    (*srv)->Close();
  }
}

TEST_F(CallbackServerTest, OnlyTheFirstCallbackIsServedAndPreflightsDoNotCount) {
  auto preflight = [&](const char* when) {
    auto hop = browser.Fetch(srv->RedirectURI(), "OPTIONS");
    ASSERT_TRUE(hop.ok()) << when << ": " << hop.error().Message();
    EXPECT_EQ(hop->status, 204) << when;
    EXPECT_EQ(hop->header.Get("Access-Control-Allow-Private-Network"), "true") << when;
    EXPECT_EQ(hop->header.Get("Access-Control-Allow-Origin"), kWeb) << when;
    EXPECT_EQ(hop->header.Get("Access-Control-Allow-Methods"), "GET") << when;
    EXPECT_EQ(hop->body, "") << when;
  };
  preflight("before");

  PendingGet first;
  first.Start(browser, CallbackURL("code=c-1&state=s&account=jo"));
  // Once Await returns, the first call has claimed the single slot and is waiting for its result,
  // so the second call below is sure to come later.
  auto cb = srv->Await(ctx);
  ASSERT_TRUE(cb.ok()) << cb.error().Message();
  EXPECT_EQ(cb->Code, "c-1");
  EXPECT_EQ(cb->State, kState);
  EXPECT_EQ(cb->Account, "jo");

  auto second = browser.Fetch(CallbackURL("code=c-1&state=s&account=jo"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->body, "Only the first callback call served\n");
  preflight("after");

  srv->Success(oauth2::Token{.AccessToken = "at"});
  auto hop = first.Wait();
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->location.rfind(std::string(kWeb) + "/oauth/success?", 0), 0u) << hop->location;
  (void)srv->Done().Recv();
}

// Anyone on this machine, or a web page through an image, can call the
// callback: a call without the flow's state is answered with the error page
// and uses nothing up, so the browser's own call still signs in.
TEST_F(CallbackServerTest, CallbacksWithoutTheFlowsStateAreIgnored) {
  // Near misses of "s": another case, a longer text, empty and absent. Error reports need the
  // state too, and in the last query a correct second state does not make up for a wrong first
  // one.
  const char* forged[] = {
      "code=c-x&state=made-up",
      "code=c-x",
      "code=c-x&state=",
      "code=c-x&state=S",
      "code=c-x&state=ss",
      "state=made-up&error=access_denied&error_description=forged",
      "error=access_denied",
      "code=c-x&state=made-up&state=s",
  };
  for (const char* query : forged) {
    auto hop = browser.Fetch(CallbackURL(query));
    ASSERT_TRUE(hop.ok()) << query << ": " << hop.error().Message();
    EXPECT_EQ(hop->status, 302) << query;
    EXPECT_EQ(hop->location,
              ErrorRedirectURL(kWeb, base::New("state mismatch in the OAuth callback"), kIID))
        << query;
  }
  // A forged call that had been taken would sit in the queue and be returned here at once. Running
  // into the 50 ms deadline shows the queue is both empty and still open.
  auto [quick, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  auto none = srv->Await(quick);
  cancel();
  ASSERT_FALSE(none.ok()) << "a forged call was taken: " << none->Code;
  EXPECT_TRUE(base::Is(none.error(), base::ErrDeadlineExceeded())) << none.error().Message();

  PendingGet real;
  real.Start(browser, CallbackURL("code=c-1&state=s&account=jo"));
  auto cb = srv->Await(ctx);
  ASSERT_TRUE(cb.ok()) << cb.error().Message();
  EXPECT_EQ(cb->Code, "c-1");
  srv->Success(oauth2::Token{.AccessToken = "at"});
  auto hop = real.Wait();
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->location.rfind(std::string(kWeb) + "/oauth/success?", 0), 0u) << hop->location;
}

TEST_F(CallbackServerTest, SuccessRedirectNamesTheAccountAndTheSubjectWhenThereIsOne) {
  PendingGet get;
  get.Start(browser, CallbackURL("code=c&state=s&account=jo%40example.com"));
  ASSERT_TRUE(srv->Await(ctx).ok());
  WithProfile profile;
  profile.Sub = "auth0|42";
  srv->Success(oauth2::Token{.AccessToken = "at", .extras = {{kProfileExtra, profile}}});
  auto hop = get.Wait();
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  ASSERT_EQ(hop->status, 302);
  auto q = QueryOf(hop->location);
  EXPECT_EQ(q.Get("account"), "jo@example.com");
  EXPECT_EQ(q.Get("iid"), kIID);
  EXPECT_FALSE(q.Get("ua").empty());
  EXPECT_EQ(q.Get("uid"), "auth0|42");
  // Keys in alphabetical order.
  EXPECT_NE(hop->location.find("?account=jo%40example.com&iid=" + std::string(kIID) + "&ua="), std::string::npos)
      << hop->location;
}

TEST_F(CallbackServerTest, SuccessRedirectLeavesUidOutWithoutASubject) {
  PendingGet get;
  get.Start(browser, CallbackURL("code=c&state=s&account=jo"));
  ASSERT_TRUE(srv->Await(ctx).ok());
  // The handler adds uid whenever GetProfile reports success, so a profile with a name but no
  // subject must not count as one.
  srv->Success(oauth2::Token{.AccessToken = "at", .extras = {{kProfileExtra, WithProfile{.Name = "Jo"}}}});
  auto hop = get.Wait();
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  EXPECT_EQ(hop->status, 302);
  EXPECT_FALSE(QueryOf(hop->location).Has("uid")) << hop->location;
}

TEST_F(CallbackServerTest, FailGivesTheErrorPage) {
  PendingGet get;
  get.Start(browser, CallbackURL("code=c&state=s"));
  ASSERT_TRUE(srv->Await(ctx).ok());
  base::Error err = base::New("exchange refused");
  EXPECT_EQ(srv->Fail(err), err);
  auto hop = get.Wait();
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->location, ErrorRedirectURL(kWeb, err, kIID));
}

TEST_F(CallbackServerTest, APendingCallbackGets503WhenTheServerContextEnds) {
  PendingGet get;
  get.Start(browser, CallbackURL("code=c&state=s"));
  ASSERT_TRUE(srv->Await(ctx).ok());
  // No result was handed over, so the end of the context is what wakes the handler. Closing gives
  // answers under way a few seconds, which lets the 503 still reach the browser.
  stop();
  auto hop = get.Wait();
  ASSERT_TRUE(hop.ok()) << hop.error().Message();
  EXPECT_EQ(hop->status, 503);
  EXPECT_EQ(hop->body, "Didn't receive token\n");
}

TEST_F(CallbackServerTest, AwaitReportsWhatThePageReported) {
  PendingGet get;
  get.Start(browser, CallbackURL("state=s&error=access_denied&error_description=User+said+no"));
  auto cb = srv->Await(ctx);
  ASSERT_FALSE(cb.ok());
  const auto* page = base::As<CallbackError>(cb.error());
  ASSERT_NE(page, nullptr) << cb.error().Message();
  EXPECT_EQ(page->Type, "access_denied");
  EXPECT_EQ(page->Description, "User said no");
  EXPECT_EQ(cb.error().Message(), "access_denied: User said no");
  // The handler is still waiting for a result after a reported error; without this the Wait below
  // would hang.
  srv->Fail(cb.error()).Ignore();
  ASSERT_TRUE(get.Wait().ok());
}

TEST_F(CallbackServerTest, AwaitEndsWithTheContext) {
  // Only the child context is cancelled; the server's own stays alive, so the error comes from the
  // context passed to Await.
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  auto cb = srv->Await(c);
  ASSERT_FALSE(cb.ok());
  EXPECT_TRUE(base::Is(cb.error(), base::ErrCanceled()));
  EXPECT_EQ(cb.error().Message(), "await callback: context canceled");
}

// Quotation marks and ampersands are replaced before HTML escaping, so the ampersand in "&lt;" is
// not turned into "__". Query escaping comes last and is undone by QueryOf, which is why "a=b?c#d"
// returns unchanged.
TEST(ErrorRedirectURLTest, TheErrorTextCannotBreakOutOfItsValue) {
  struct Case {
    std::string text;
    std::string description;  // as the page reads it
  } cases[] = {
      {"plain failure", "plain failure"},
      {R"(he said "no" & 'left')", "he said _no_ __ _left_"},
      {R"(back\slash)", "backslash"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a=b?c#d", "a=b?c#d"},
  };
  for (const auto& c : cases) {
    // The installation id is only query escaped, so its space and ampersand must come back
    // exactly.
    std::string url = ErrorRedirectURL(kWeb, base::New(c.text), "iid 1&x");
    EXPECT_EQ(url.rfind(std::string(kWeb) + "/auth-error?error=Client+failed+to+authorize&error_description=", 0), 0u)
        << url;
    auto q = QueryOf(url);
    EXPECT_EQ(q.Get("error"), "Client failed to authorize") << c.text;
    EXPECT_EQ(q.Get("error_description"), c.description) << c.text;
    EXPECT_EQ(q.Get("iid"), "iid 1&x") << c.text;
    // An ampersand that slipped through unescaped would show up as a fourth key.
    EXPECT_EQ(q.map().size(), 3u) << url;
  }
}

}  // namespace
}  // namespace agent::token
