/*
 * Runs the browser sign-in chain end to end against an in-process test cloud and a scripted
 * browser, then runs the default opener on its own with a fake xdg-open. The fixture's openers
 * take the place of a real browser: one only hands the address to the test, the other visits it,
 * and both report through buffered channels. Tests that must act while Token waits run it on a
 * separate task and take the address from the channel before they fetch, forge or cancel. Sources
 * copy the settings when built, so a test changes ports, addresses or clock before it makes one.
 */
#include "agent/pkg/token/browser_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/callback_server.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/pkce.h"
#include "agent/pkg/token/profile.h"
#include "base/fs.h"
#include "base/html.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "base/url/url.h"
#include "base/url/values.h"
#include "testing/cloud/browser.h"
#include "testing/cloud/cloud.h"
#include "testing/support/tempdir.h"

namespace agent::token {
namespace {

using base::json::Value;
using testing::cloud::Account;
using testing::cloud::Answer;
using testing::cloud::Hop;
using testing::cloud::Role;
using testing::cloud::TestBrowser;
using testing::cloud::TestCloud;

constexpr const char* kIID = "iid-browser-test";
constexpr const char* kAccount = "jo@example.com";
// Generous: only a broken flow waits this long.
constexpr base::Duration kPatience = std::chrono::seconds(60);

// An address that does not parse gives empty Values, so a later comparison of a key fails instead
// of the helper itself.
base::url::Values QueryOf(const std::string& url) {
  auto u = base::url::Parse(url);
  return u ? base::url::ParseQueryLenient(u->raw_query) : base::url::Values();
}

// The query keys of url in the order they are written.
std::vector<std::string> KeysInOrder(const std::string& url) {
  // The raw query is cut by hand because the order of the keys as written is what is under test.
  // With "a=1&b=2" the first round finds the ampersand at 3, keeps "a" and leaves "b=2"; the
  // second finds none, keeps "b" and empties q, which ends the loop. A pair without an equals sign
  // is kept whole.
  std::vector<std::string> keys;
  auto u = base::url::Parse(url);
  if (!u) return keys;
  std::string_view q = u->raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    keys.emplace_back(pair.substr(0, pair.find('=')));
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return keys;
}

// Swaps the process-wide logger for a recording one. The destructor installs the default logger,
// not the one it replaced, so two captures must not be nested. Declare it before the source and
// its task, so that it outlives what they log.
class LogCapture {
 public:
  LogCapture() : rec(std::make_shared<logs::RecordingHandler>()) { logs::SetLogger(logs::Slog(rec)); }
  ~LogCapture() { logs::SetLogger(logs::DefaultLogger()); }
  // Every message and attribute value logged, as text.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& r : rec->Records()) {
      out.push_back(r.message);
      for (const auto& a : r.attrs) out.push_back(a.value.Text());
    }
    return out;
  }
  std::shared_ptr<logs::RecordingHandler> rec;
};

// Holds a run of kCallbackPorts consecutive loopback ports for the test,
// starting at a port the system picked, so tests and other processes on
// the machine never fight over them; empty when no run was found.
std::vector<base::net::ListenerPtr> HoldPortRun(int& first) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto l = base::net::ListenTCP("127.0.0.1:0");
    if (!l) continue;
    const std::string addr = (*l)->Address();
    const int start = std::stoi(addr.substr(addr.rfind(':') + 1));
    // The run must end at port 65535 or below. For a run of ten, a start of 65526 still fits, as
    // 65526 + 10 is 65536 and the last port is 65535; a start of 65527 is passed over.
    if (start + kCallbackPorts > 65536) continue;
    std::vector<base::net::ListenerPtr> held{*l};
    for (int i = 1; i < kCallbackPorts; ++i) {
      auto next = base::net::ListenTCP("127.0.0.1:" + std::to_string(start + i));
      if (!next) break;
      held.push_back(*next);
    }
    // A shorter run means that a neighbouring port was in use. Nothing of it is kept: the
    // listeners are closed below before another start is tried.
    if (static_cast<int>(held.size()) == kCallbackPorts) {
      first = start;
      return held;
    }
    // Without this, failed attempts would hold on to ports and make later runs harder to find.
    for (auto& h : held) h->Close().Ignore();
  }
  return {};
}

// Token run on a task of its own, for tests that act while it waits.
struct AsyncToken {
  // Written by the task and read only after Wait has joined it, so it needs no lock. Empty until
  // Token returns.
  std::optional<base::Result<oauth2::Token>> got;
  base::Task task;
  void Start(TokenSourcePtr src, base::Context ctx) {
    // The task holds a pointer to this object, so the object must neither move nor go away before
    // the task ends. The source and context are captured by value and may be temporaries of the
    // caller.
    task = base::Go([this, src, ctx] { got.emplace(src->Token(ctx)); });
  }
  base::Result<oauth2::Token> Wait() {
    task.Wait();
    // Moves the result out, so Wait is good for one call after each Start.
    return std::move(*got);
  }
};

// Gives each test its own cloud, settings and channels. The callbacks and openers built here
// capture the fixture and run on other tasks, which is why the counter is atomic and the recorded
// tokens sit behind mu.
class BrowserSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    settings = DefaultSettings();
    settings.auth_url = cloud->AuthURL();
    settings.web_url = cloud->WebURL();
    settings.api_url = cloud->APIURL();
    // The tests about taken ports overwrite this with the start of a run they hold.
    settings.callback_port = 0;
    Value claims;
    claims["sub"] = "auth0|jo";
    claims["name"] = "Jo Doe";
    cloud->SetBrowserAccount(kAccount, Account{settings.user_client_id, claims});
  }
  void TearDown() override {
    // Lets a token request held by HoldTokenRequests finish before the
    // cloud stops.
    release.Close().Ignore();
  }

  // An opener that hands the address to the test and opens nothing.
  URLOpener Handing() {
    // Returning success at once leaves the flow waiting for its callback, and the test decides
    // when, or whether, that callback comes.
    return [this](const std::string& url) {
      ++opened;
      urls.Send(url).Ignore();
      return base::Error();
    };
  }
  // An opener that visits the address as a browser would, following every
  // redirect, and hands the hops to the test.
  URLOpener Browsing() {
    // The visit goes through the callback, which is answered only after the code has been
    // exchanged. This opener is therefore still running while Token goes on with the flow.
    return [this](const std::string& url) {
      ++opened;
      auto hops = browser.Visit(url);
      // A failed visit still sends an empty list, so that a test in Next fails on the hop count
      // straight away instead of waiting out kPatience.
      visits.Send(hops.ok() ? *hops : std::vector<Hop>{}).Ignore();
      return hops.ok() ? base::Error() : hops.error();
    };
  }
  template <typename T>
  T Next(const base::Chan<T>& ch) {
    // Uses the real clock even when a test gives the source a fake one, so a flow that never calls
    // its opener ends in a failed expectation rather than a hang. After that failure the caller
    // gets a default-constructed value.
    T v{};
    bool got = false;
    base::Select(base::OnRecv(ch, [&](T x) { v = std::move(x), got = true; }),
                 base::OnRecv(base::RealClock().After(kPatience)));
    EXPECT_TRUE(got) << "the opener was not called";
    return v;
  }

  // Builds the whole chain as the program does, with callbacks that record instead of storing. The
  // settings are copied into the source here; later changes to the fixture's settings do not reach
  // it.
  TokenSourcePtr Source(URLOpener opener, std::optional<base::Time> last_login = std::nullopt) {
    return NewBrowserSource(
        [this](const std::string& prefix, const oauth2::Token& t) {
          std::lock_guard<std::mutex> lk(mu);
          saved.push_back({prefix, t});
        },
        std::move(opener), kIID, last_login,
        [this](const oauth2::Token& t, const std::string& account) {
          std::lock_guard<std::mutex> lk(mu);
          signed_in.push_back({account, t});
        },
        settings);
  }

  // Token requests wait until the test ends (or closes `release`);
  // `entered` gets one unit per held request.
  void HoldTokenRequests() {
    cloud->SetOnRequest([this](const testing::cloud::Received& r) {
      if (r.path != "/oauth/token") return;
      // Sent before blocking, so a test that receives it knows the exchange has started. Nothing
      // is ever sent on release: the wait ends when that channel is closed, which frees the held
      // requests together.
      entered.Send(base::Unit{}).Ignore();
      (void)release.Recv();
    });
  }

  std::vector<testing::cloud::Received> TokenRequests() { return cloud->Requests(Role::kAuth, "/oauth/token"); }

  std::unique_ptr<TestCloud> cloud;
  Settings settings;
  TestBrowser browser;
  std::atomic<int> opened{0};
  // Room for eight, so an opener can deliver its address and return before the test gets round to
  // reading it.
  base::Chan<std::string> urls = base::MakeChan<std::string>(8);
  base::Chan<std::vector<Hop>> visits = base::MakeChan<std::vector<Hop>>(8);
  base::Chan<base::Unit> entered = base::MakeChan<base::Unit>(8);
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>();
  // Guards saved and signed_in, which the source's callbacks fill on whichever task called Token.
  std::mutex mu;
  std::vector<std::pair<std::string, oauth2::Token>> saved;
  std::vector<std::pair<std::string, oauth2::Token>> signed_in;
};

TEST_F(BrowserSignInTest, SignsInThroughTheBrowserOnceThenRefreshesWithout) {
  LogCapture logged;
  auto src = Source(Browsing());
  // Token can run on the test's own task here because the opener itself plays the browser; nothing
  // is left for the test to do in between.
  auto t = src->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();

  // The browser: authorize page > callback > success page.
  std::vector<Hop> hops = Next(visits);
  ASSERT_EQ(hops.size(), 3u);
  const base::url::Values authorize = QueryOf(hops[0].url);
  const std::string redirect_uri = authorize.Get("redirect_uri");
  // rfind with position 0 can match only at index 0, so a result of 0 means "starts with". The
  // same idiom is used for addresses and messages throughout.
  EXPECT_EQ(hops[0].url.rfind(cloud->WebURL() + "/oauth/client/authorize?", 0), 0u) << hops[0].url;
  EXPECT_EQ(redirect_uri.rfind("http://127.0.0.1:", 0), 0u) << redirect_uri;
  EXPECT_EQ(authorize.Get("client_id"), settings.user_client_id);
  EXPECT_EQ(authorize.Get("scope"), "openid profile offline_access email");
  EXPECT_EQ(authorize.Get("audience"), settings.api_url);
  EXPECT_EQ(authorize.Get("code_challenge_method"), "S256");
  EXPECT_EQ(authorize.Get("installation_id"), kIID);
  // RandomHex(20) counts characters, not bytes.
  EXPECT_EQ(authorize.Get("state").size(), 20u);
  ASSERT_EQ(hops[0].status, 302);
  ASSERT_EQ(hops[1].url.rfind(redirect_uri + "?", 0), 0u) << hops[1].url;
  ASSERT_EQ(hops[1].status, 302);
  EXPECT_EQ(hops[1].location.rfind(cloud->WebURL() + "/oauth/success?", 0), 0u) << hops[1].location;
  const base::url::Values success = QueryOf(hops[1].location);
  EXPECT_EQ(success.Get("account"), kAccount);
  EXPECT_EQ(success.Get("iid"), kIID);
  // The user id comes from the profile in the issued token, so its presence shows that the browser
  // was answered after the exchange and not as soon as the code arrived.
  EXPECT_EQ(success.Get("uid"), "auth0|jo");
  EXPECT_FALSE(success.Get("ua").empty());
  EXPECT_EQ(hops[2].status, 200);

  // The code exchange proves the verifier behind the challenge.
  auto sent = TokenRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(sent[0].form.Get("code"), QueryOf(hops[0].location).Get("code"));
  // The exchange names the web application's callback from the client configuration, while the
  // authorize request named the loopback address. The two differ on purpose of the flow, so
  // neither can stand in for the other in this check.
  EXPECT_EQ(sent[0].form.Get("redirect_uri"), cloud->WebURL() + "/oauth/client/callback");
  EXPECT_EQ(sent[0].form.Get("client_id"), settings.user_client_id);
  EXPECT_EQ(S256Challenge(sent[0].form.Get("code_verifier")), authorize.Get("code_challenge"));

  ASSERT_EQ(cloud->IssuedAccessTokens().size(), 1u);
  EXPECT_EQ(t->AccessToken, cloud->IssuedAccessTokens()[0]);
  EXPECT_EQ(GetProfile(*t).first.Sub, "auth0|jo");
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].first, kUserTokenPrefix);
    EXPECT_EQ(saved[0].second.AccessToken, t->AccessToken);
    EXPECT_FALSE(saved[0].second.RefreshToken.empty());
    ASSERT_EQ(signed_in.size(), 1u);
    EXPECT_EQ(signed_in[0].first, kAccount);
    EXPECT_EQ(GetProfile(signed_in[0].second).first.Sub, "auth0|jo");
  }

  // From now on the refreshing source answers; no browser, no server.
  auto again = src->Token(base::Background());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The token has not expired, so the refreshing source gives it back without another request to
  // the token endpoint.
  EXPECT_EQ(again->AccessToken, t->AccessToken);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(cloud->Requests(Role::kWeb, "/oauth/client/authorize").size(), 1u);
  EXPECT_EQ(TokenRequests().size(), 1u);
  {
    std::lock_guard<std::mutex> lk(mu);
    // The persisting wrapper sits outside the flow and saves after this second call too, though
    // the token is the same. The sign-in callback belongs to the flow and stays at one.
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(signed_in.size(), 1u);
  }

  // The authorize address's secrets reached no log line.
  for (const std::string& secret : {authorize.Get("state"), authorize.Get("code_challenge"),
                                    sent[0].form.Get("code_verifier")}) {
    for (const std::string& text : logged.Texts()) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST_F(BrowserSignInTest, AuthorizeURLListsItsKeysAlphabeticallyAndLastLoginOnlyWhenKnown) {
  struct Case {
    std::optional<base::Time> last_login;
    std::string want_last_login;
  } cases[] = {
      {std::nullopt, ""},
      {base::Time(std::chrono::seconds(1781000000)) + std::chrono::milliseconds(750), "2026-06-09T10:13:20Z"},
  };
  for (const auto& c : cases) {
    // Built directly, since AuthorizeURL is not part of the TokenSource interface the chain
    // returns. The null callback is never reached: no flow runs here.
    browserFlowTokenSource src(Handing(), kIID, c.last_login, nullptr, settings);
    std::string url = src.AuthorizeURL("0123456789abcdef0123", "chal", "http://127.0.0.1:12000/oauth/callback");
    std::vector<std::string> want{"audience",      "client_id",       "client_version", "code_challenge",
                                  "code_challenge_method", "installation_id", "redirect_uri",   "response_type",
                                  "scope",         "state",           "ua"};
    // Index 6 lies just after installation_id, at 5, and before redirect_uri. A new key that sorts
    // ahead of that point shifts the index.
    if (c.last_login) want.insert(want.begin() + 4 + 2, "last_login");
    EXPECT_EQ(KeysInOrder(url), want) << url;
    auto q = QueryOf(url);
    // The second case lies 750 ms past 10:13:20, and the fraction is dropped, not rounded up to
    // 10:13:21. A key that is not in the query reads as empty, which is what the first case
    // expects.
    EXPECT_EQ(q.Get("last_login"), c.want_last_login);
    EXPECT_EQ(q.Get("response_type"), "code");
    EXPECT_FALSE(q.Get("client_version").empty());
    EXPECT_FALSE(q.Get("ua").empty());
  }
}

TEST_F(BrowserSignInTest, WithTheFirstPortTakenTheCallbackListensOnTheNext) {
  int first = 0;
  auto held = HoldPortRun(first);
  ASSERT_EQ(static_cast<int>(held.size()), kCallbackPorts);
  // Must come before Source, which copies the settings. The vector keeps the first listener open
  // until the test ends.
  settings.callback_port = first;
  // The first stays taken; the rest are freed for the callback server.
  for (size_t i = 1; i < held.size(); ++i) held[i]->Close().Ignore();
  auto src = Source(Handing());
  AsyncToken token;
  token.Start(src, base::Background());
  std::string url = Next(urls);
  // The address must name the port really bound: with a run starting at 40000 the browser has to
  // be sent to 40001, or its answer would reach the listener held by the test.
  EXPECT_EQ(QueryOf(url).Get("redirect_uri"), "http://127.0.0.1:" + std::to_string(first + 1) + "/oauth/callback");
  auto hops = browser.Visit(url);
  ASSERT_TRUE(hops.ok()) << hops.error().Message();
  auto t = token.Wait();
  EXPECT_TRUE(t.ok()) << t.error().Message();
}

TEST_F(BrowserSignInTest, WithAllTenPortsTakenTokenFailsWithoutOpeningTheBrowser) {
  int first = 0;
  auto held = HoldPortRun(first);
  ASSERT_EQ(static_cast<int>(held.size()), kCallbackPorts);
  settings.callback_port = first;
  // No separate task is needed, as Token returns before it would wait for a browser. The listeners
  // in held stay open during the call, so no port of the run comes free.
  auto t = Source(Handing())->Token(base::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("start callback server: unable to receive a local callback: ", 0), 0u)
      << t.error().Message();
  // The server is started before the opener is called, so a browser is never sent to an address
  // where nobody listens.
  EXPECT_EQ(opened.load(), 0);
}

TEST_F(BrowserSignInTest, FailuresGiveTheErrorPageAndTheirKind) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    // The error page's description after the request id; empty: not checked.
    std::string description;
    // Whether the code got as far as the token endpoint. A reported error ends the flow before
    // that; a refused code ends it after one request.
    bool exchanged = false;
    std::function<bool(const base::Error&)> kind;
  } cases[] = {
      {"page error with quotes and ampersands",
       [this] { cloud->SetAuthorizeError("access_denied", R"(Jo said "no" & 'left' \now)"); },
       "browser flow: access_denied: Jo said _no_ __ _left_ now", false,
       [](const base::Error& e) { return base::As<CallbackError>(e) && base::As<BrowserFlowError>(e); }},
      {"no organization selected",
       [this] { cloud->SetAuthorizeError("access_denied", "Please select your organization first"); }, "", false, [](const base::Error& e) { return IsNoOrganizationDefinedError(e); }},
      {"code refused",
       [this] {
         cloud->Script(Role::kAuth, "/oauth/token",
                       {{.status = 403, .body = R"({"error":"invalid_grant","error_description":"Invalid code"})"}});
       },
       "", true, [](const base::Error& e) { return IsPermanentAuthorizationError(e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto c2 = TestCloud::Start();
    ASSERT_TRUE(c2.ok());
    // A new cloud for each case, so that a scripted error or a counted request does not carry over
    // into the next.
    cloud = std::move(*c2);
    settings.auth_url = cloud->AuthURL();
    settings.web_url = cloud->WebURL();
    cloud->SetBrowserAccount(kAccount, Account{settings.user_client_id, Value(Value::Object{})});
    // Runs after the swap because the setup functions reach the cloud through the fixture and must
    // configure the new one.
    c.setup();

    AsyncToken token;
    token.Start(Source(Handing()), base::Background());
    // Fetch takes a single hop where Visit follows redirects, so the authorize answer and the
    // callback's answer can be checked one by one.
    auto page = browser.Fetch(Next(urls));
    ASSERT_TRUE(page.ok()) << page.error().Message();
    ASSERT_EQ(page->status, 302) << page->body;
    auto answer = browser.Fetch(page->location);
    auto t = token.Wait();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(c.kind(t.error())) << t.error().Message();

    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->location.rfind(cloud->WebURL() + "/auth-error?error=Client+failed+to+authorize&", 0), 0u)
        << answer->location;
    auto shown = QueryOf(answer->location);
    EXPECT_EQ(shown.Get("iid"), kIID);
    // The description is cleaned before it goes into the address. In the first case the quotes
    // around no and left turn into underscores, the ampersand turns into two, and the backslash
    // before now is dropped.
    if (!c.description.empty()) {
      const auto* flow = base::As<BrowserFlowError>(t.error());
      ASSERT_NE(flow, nullptr);
      EXPECT_EQ(flow->RequestID.size(), 6u);
      // The request id differs from flow to flow, so the expected text is built from the id in the
      // returned error. This also shows that the user's page and the program's error carry the
      // same id.
      EXPECT_EQ(shown.Get("error_description"), "[" + flow->RequestID + "]: " + c.description);
    }
    EXPECT_EQ(TokenRequests().size(), c.exchanged ? 1u : 0u);
  }
}

// Any local process, or a web page through an image, can call the callback
// address: what it sends without the flow's state, a reported error
// included, neither ends the flow nor uses up its one callback.
TEST_F(BrowserSignInTest, ForgedCallbacksLeaveTheFlowWaitingForTheBrowsers) {
  AsyncToken token;
  token.Start(Source(Handing()), base::Background());
  const std::string url = Next(urls);
  const std::string callback = QueryOf(url).Get("redirect_uri");
  // A wrong state with a code, no state at all, and a wrong state with an error: each gets the
  // error page while Token keeps waiting.
  for (const char* query : {"code=forged&state=made-up", "code=forged", "state=made-up&error=access_denied"}) {
    auto hop = browser.Fetch(callback + "?" + query);
    ASSERT_TRUE(hop.ok()) << query << ": " << hop.error().Message();
    EXPECT_EQ(hop->status, 302) << query;
    EXPECT_EQ(hop->location.rfind(cloud->WebURL() + "/auth-error?", 0), 0u) << query << ": " << hop->location;
  }
  auto hops = browser.Visit(url);
  ASSERT_TRUE(hops.ok()) << hops.error().Message();
  auto t = token.Wait();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(hops->back().url.rfind(cloud->WebURL() + "/oauth/success?", 0), 0u) << hops->back().url;
  ASSERT_EQ(TokenRequests().size(), 1u);
  // Together with the single request above, this shows that only the browser's own code was
  // exchanged.
  EXPECT_NE(TokenRequests()[0].form.Get("code"), "forged");
}

// The delegate is set only at the end of a successful flow, so after a failure the same source
// goes through the whole flow again, with a new state and PKCE pair.
TEST_F(BrowserSignInTest, AFailedFlowLeavesTheNextCallToStartAFreshOne) {
  auto src = Source(Handing());
  AsyncToken first;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  first.Start(src, ctx);
  std::string url1 = Next(urls);
  cancel();
  // Waiting here makes sure the first call has let go of the source's lock and finished its
  // cleanup before the second starts.
  ASSERT_FALSE(first.Wait().ok());

  AsyncToken second;
  second.Start(src, base::Background());
  std::string url2 = Next(urls);
  EXPECT_NE(QueryOf(url2).Get("state"), QueryOf(url1).Get("state"));
  EXPECT_NE(QueryOf(url2).Get("code_challenge"), QueryOf(url1).Get("code_challenge"));
  ASSERT_TRUE(browser.Visit(url2).ok());
  auto t = second.Wait();
  EXPECT_TRUE(t.ok()) << t.error().Message();
}

TEST_F(BrowserSignInTest, TheFlowTimesOutAfterTwentyMinutes) {
  base::FakeClock clock;
  settings.clock = &clock;
  AsyncToken token;
  token.Start(Source(Handing()), base::Background());
  (void)Next(urls);
  // The flow must have its timer on the fake clock before time moves. If the clock were advanced
  // first, the twenty minutes would be counted from the later time and would never run out.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::minutes(20));
  auto t = token.Wait();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsBrowserAuthorizationTimeout(t.error(), std::chrono::minutes(20))) << t.error().Message();
  EXPECT_EQ(t.error().Message(), "timed out waiting 20m0s for the authorization flow to finish");
}

TEST_F(BrowserSignInTest, TokenGivesUpWhenTheCallerCancelsOrTheBrowserCannotOpen) {
  struct Case {
    std::string name;
    bool opener_fails;
  } cases[] = {{"caller cancels", false}, {"opener fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logged;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    URLOpener opener = Handing();
    // The opener's own error does not come back from Token: the caller sees the same cancellation
    // as in the other case, and the failure shows only in the log.
    if (c.opener_fails) opener = [](const std::string&) { return base::New("no browser here"); };
    AsyncToken token;
    token.Start(Source(opener), ctx);
    if (!c.opener_fails) {
      (void)Next(urls);
      // Cancelled only after the address has arrived, so the flow is past its setup and the
      // message checked below is the one for an abandoned wait.
      cancel();
    }
    auto t = token.Wait();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "canceled waiting for the authorization");
    EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled()));
    auto messages = logged.rec->Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Open url failed"), c.opener_fails ? 1 : 0);
    // In the failing-opener case nothing has cancelled this context yet.
    cancel();
  }
}

TEST_F(BrowserSignInTest, CancelWhileTheCodeIsExchangedAnswersThePendingCallbackWith503) {
  HoldTokenRequests();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  AsyncToken token;
  token.Start(Source(Handing()), ctx);
  auto page = browser.Fetch(Next(urls));
  ASSERT_TRUE(page.ok());
  std::optional<base::Result<Hop>> pending;
  // The callback request stays open until the flow has an outcome, so it gets a task of its own
  // and leaves the test free to cancel.
  base::Task get = base::Go([&] { pending.emplace(browser.Fetch(page->location)); });
  (void)Next(entered);  // the exchange is under way, the browser waits
  cancel();
  // The token request is still held at this point, so the browser's answer can only have come from
  // the cancellation. The held request is let go in TearDown.
  get.Wait();
  ASSERT_TRUE(pending->ok()) << pending->error().Message();
  EXPECT_EQ((*pending)->status, 503);
  EXPECT_EQ((*pending)->body, "Didn't receive token\n");
  auto t = token.Wait();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "canceled waiting for the authorization");
}

// Sets an environment variable for the scope, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset variable
    // leaves old_ empty, which keeps it apart from one set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Every local user reads the browser's command line: xdg-open is handed a
// private page that sends the browser on, never the sign-in address.
TEST(DefaultURLOpenerTest, HandsXdgOpenAPrivatePageThatSendsTheBrowserOn) {
  testing::support::TempDir dir("url_opener_test");
  // The parent is readable by others, so the 700 expected further down has to come from the
  // opener's own folder.
  ASSERT_EQ(::mkdir(dir.Path("run").c_str(), 0755), 0);
  const std::string pages = dir.Path("run/quorvane-sign-in");
  // Records what it was given, and the page as the browser would find it.
  dir.Write("bin/xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + dir.Path("args") + "\n" +
                "f=${1#file://}; stat -c %a \"$f\" " + pages + " > " + dir.Path("modes") + "; cat \"$f\" > " +
                dir.Path("page") + "\n",
            true);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fake directory goes in front of the old path, so its xdg-open wins while the script still
  // finds stat and cat.
  ScopedEnv path("PATH", dir.Path("bin") + ":" + old_path);
  ScopedEnv run("XDG_RUNTIME_DIR", dir.Path("run"));
  // The address holds a command substitution, a backquote, quotes and angle brackets. If a shell
  // ever read it, the touch would leave the file that is checked for below.
  const std::string url =
      "http://127.0.0.1:9/oauth/client/authorize?state=0123456789abcdef0123&code_challenge=Zm9v&c=$(touch " +
      dir.Path("ran") + ");d=`id` e<\"x\">";

  base::Error err = DefaultURLOpener()(url);
  ASSERT_TRUE(err.ok()) << err.Message();
  auto args = base::fs::ReadFile(dir.Path("args"));
  ASSERT_TRUE(args.ok()) << args.error().Message();
  const std::string prefix = "1\nfile://" + pages + "/sign-in-";
  ASSERT_EQ(args->rfind(prefix, 0), 0u) << *args;
  // The file name has 32 hex digits of the address's SHA-256 after the prefix, so skipping them
  // must leave just the ending and the newline printed by the script.
  EXPECT_EQ(args->substr(prefix.size() + 32), ".html\n") << *args;
  for (const char* part : {"127.0.0.1", "authorize", "0123456789abcdef0123", "Zm9v"})
    EXPECT_EQ(args->find(part), std::string::npos) << part << " on the command line: " << *args;
  // stat prints one line for each path: the page first, then its folder.
  EXPECT_EQ(base::fs::ReadFile(dir.Path("modes")).value_or(""), "600\n700\n");
  const std::string page = base::fs::ReadFile(dir.Path("page")).value_or("");
  // The address is compared in escaped form because its own quotes would otherwise end the content
  // attribute early.
  EXPECT_NE(page.find("http-equiv=\"refresh\" content=\"0;url=" + base::HTMLEscape(url) + "\""), std::string::npos)
      << page;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("ran")));

  // The menu opens the same address again: the same page, not a second one.
  const std::string first = args->substr(2, args->size() - 3);
  ASSERT_TRUE(DefaultURLOpener()(url).ok());
  // The name is derived from the address alone, so a second opening overwrites the page and passes
  // the same argument.
  EXPECT_EQ(base::fs::ReadFile(dir.Path("args")).value_or(""), *args);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pages), std::filesystem::directory_iterator()), 1);
  RemoveSignInPage(url);
  EXPECT_FALSE(std::filesystem::exists(first.substr(7))) << first;

  dir.Write("bin/xdg-open", "#!/bin/sh\nexit 3\n", true);
  base::Error failed = DefaultURLOpener()(url);
  EXPECT_EQ(failed.Message(), "xdg-open: exit status 3");
}

}  // namespace
}  // namespace agent::token
