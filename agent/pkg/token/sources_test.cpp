/*
 * Exercises the whole sign-in chains against a local test cloud: refresh, saving, error
 * classification, and rate-limit retries. The fixture sends the chain to the cloud's authorization
 * server, replaces clock and jitter with predictable ones, and records what the saver is given.
 * Tests register a refresh token or script the answers of /oauth/token, then compare the returned
 * token or error with the requests received and the tokens saved. Retry tests run Token on a
 * second task, because it blocks until the test moves the fake clock.
 */
#include "agent/pkg/token/sources.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/oauth_client.h"
#include "base/net/listener.h"
#include "base/net/tls.h"
#include "testing/cloud/cloud.h"

namespace agent::token {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::cloud::Account;
using testing::cloud::Answer;
using testing::cloud::Role;
using testing::cloud::TestCloud;

const std::string kUsr(kUserTokenPrefix);
const std::string kSvc(kServiceTokenPrefix);

// A fake clock that remembers the length of every timer it is asked for.
class RecordingClock : public base::FakeClock {
 public:
  // Stores the length before the timer exists, so that once BlockUntilWaiters has seen the waiter,
  // its length is the last entry of Waits().
  std::unique_ptr<base::Timer> NewTimer(base::Duration d) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      waits_.push_back(d);
    }
    return FakeClock::NewTimer(d);
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> waits_;
};

class TokenSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    settings = DefaultSettings();
    settings.auth_url = cloud->AuthURL();
    settings.web_url = cloud->WebURL();
    settings.api_url = cloud->APIURL();
    settings.clock = &clock;
    // Always half the maximum, so that the waits can be compared exactly.
    settings.jitter = [](base::Duration max) { return max / 2; };
  }

  // The account claims are named under the web address that settings.web_url also holds; under
  // another address the profile layer would not find them.
  Value UserClaims(const std::string& sub) {
    Value v;
    v["sub"] = sub;
    v["name"] = "Jo Doe";
    v[cloud->WebURL() + "/account_type"] = "user";
    v[cloud->WebURL() + "/org_id"] = "org-9";
    return v;
  }

  // The saver runs on whichever task calls Token, so the list is guarded by mu. The function
  // captures the fixture, which outlives the sources the tests build.
  Saver Recorder() {
    return [this](const std::string& prefix, const oauth2::Token& t) {
      std::lock_guard<std::mutex> lk(mu);
      saved.push_back({prefix, t});
    };
  }
  std::vector<std::pair<std::string, oauth2::Token>> Saved() {
    std::lock_guard<std::mutex> lk(mu);
    return saved;
  }
  std::vector<testing::cloud::Received> TokenRequests() { return cloud->Requests(Role::kAuth, "/oauth/token"); }

  // Runs Token on a task of its own while the test moves the fake clock
  // through every retry wait.
  base::Result<oauth2::Token> TokenAdvancingWaits(const TokenSourcePtr& src, size_t waits) {
    std::optional<base::Result<oauth2::Token>> got;
    base::Task t = base::Go([&] { got.emplace(src->Token(base::Background())); });
    for (size_t i = 0; i < waits; ++i) {
      EXPECT_TRUE(clock.BlockUntilWaiters(1)) << "wait " << i;
      // The newest wait is the one the call is in now, so advancing by it ends just that pause.
      clock.Advance(clock.Waits().back());
    }
    t.Wait();
    return std::move(*got);
  }

  std::unique_ptr<TestCloud> cloud;
  RecordingClock clock;
  Settings settings;
  std::mutex mu;
  std::vector<std::pair<std::string, oauth2::Token>> saved;
};

TEST_F(TokenSourcesTest, StoredTokenRefreshesWithItsPrefixClientAndIsSaved) {
  struct Case {
    std::string prefix, client_id;
  } cases[] = {{kUsr, settings.user_client_id}, {kSvc, settings.service_client_id}};
  for (const auto& c : cases) {
    // A refresh token of its own for each prefix, so the second case cannot succeed with the first
    // one's account.
    std::string refresh = "rt-" + c.prefix;
    cloud->AddRefreshToken(refresh, Account{c.client_id, UserClaims("auth0|" + c.prefix)});
    // Emptied for each case, as the check below expects exactly one saved token.
    saved.clear();
    auto src = NewSource(c.prefix + refresh, Recorder(), settings);
    auto t = src->Token(base::Background());
    ASSERT_TRUE(t.ok()) << c.prefix << ": " << t.error().Message();

    // The cloud keeps requests across the loop; the last one belongs to this case.
    auto sent = TokenRequests().back();
    EXPECT_EQ(sent.form.Get("grant_type"), "refresh_token") << c.prefix;
    EXPECT_EQ(sent.form.Get("refresh_token"), refresh) << c.prefix;
    EXPECT_EQ(sent.form.Get("client_id"), c.client_id) << c.prefix;
    EXPECT_NE(sent.header.Get("User-Agent"), "") << c.prefix;

    auto s = Saved();
    ASSERT_EQ(s.size(), 1u) << c.prefix;
    EXPECT_EQ(s[0].first, c.prefix);
    EXPECT_EQ(s[0].second.AccessToken, t->AccessToken);
    EXPECT_NE(s[0].second.RefreshToken, refresh) << "the rotated refresh token is saved";
    // Read from the saved token, not the returned one: the profile must be attached before the
    // saver is called.
    auto [profile, ok] = GetProfile(s[0].second);
    EXPECT_TRUE(ok) << c.prefix;
    EXPECT_EQ(profile.Sub, "auth0|" + c.prefix);
    EXPECT_EQ(profile.OrgID, "org-9");
  }
}

TEST_F(TokenSourcesTest, AnswerWithoutRefreshTokenKeepsTheStoredOne) {
  // The server's answer then has no refresh token. Saving it as it came would lose the only means
  // to sign in again, so the stored one must be carried over.
  cloud->SetRotateRefreshTokens(false);
  cloud->AddRefreshToken("rt-kept", Account{settings.user_client_id, UserClaims("auth0|1")});
  auto src = NewSource(kUsr + "rt-kept", Recorder(), settings);
  ASSERT_TRUE(src->Token(base::Background()).ok());
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].second.RefreshToken, "rt-kept");
}

TEST_F(TokenSourcesTest, CachedTokenIsServedAndSavedAgainWithoutARequest) {
  cloud->AddRefreshToken("rt-1", Account{settings.user_client_id, UserClaims("auth0|1")});
  auto src = NewSource(kUsr + "rt-1", Recorder(), settings);
  auto first = src->Token(base::Background());
  auto second = src->Token(base::Background());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(second->AccessToken, first->AccessToken);
  EXPECT_EQ(TokenRequests().size(), 1u);
  // One request but two saves: the saver is called at each successful Token call, also when the
  // refresh layer serves its cached token.
  EXPECT_EQ(Saved().size(), 2u);
}

TEST_F(TokenSourcesTest, UnparsableStoredTokenFailsPermanentlyAtEveryCall) {
  const std::string want =
      "cannot proceed without a valid Quorvane Cloud API token. Please verify that \"QX_CLOUD_TOKEN\" environment "
      "variable or command line argument \"--token\" has a valid token, or login in a desktop environment: permanent "
      "authorization error: failed to parse token";
  // None of these starts with a known prefix. The second and third look close to one, which shows
  // that the match is strict.
  for (const std::string text : {"", "QV_QXC_USR_rt-1", "zz_abc_usr_rt-1"}) {
    auto src = NewSource(text, Recorder(), settings);
    // Asked twice, because the source must keep failing in the same way and not just at its first
    // call.
    for (int i = 0; i < 2; ++i) {
      auto t = src->Token(base::Background());
      ASSERT_FALSE(t.ok()) << text;
      EXPECT_EQ(t.error().Message(), want) << text;
      EXPECT_TRUE(IsPermanentAuthorizationError(t.error())) << text;
    }
  }
  // A text that cannot be parsed is turned down locally: nothing is sent and nothing saved.
  EXPECT_TRUE(TokenRequests().empty());
  EXPECT_TRUE(Saved().empty());
}

TEST_F(TokenSourcesTest, EphemeralSourceRefreshesButNeverSaves) {
  cloud->AddRefreshToken("rt-svc", Account{settings.service_client_id, UserClaims("svc|1")});
  // Blanks and line ends around the text, as a shell or an environment variable may leave them,
  // must not spoil the prefix.
  auto t = NewEphemeralSource("  " + kSvc + "rt-svc\n", settings)->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(GetProfile(*t).first.Sub, "svc|1");
  EXPECT_EQ(TokenRequests().at(0).form.Get("client_id"), settings.service_client_id);

  auto bad = NewEphemeralSource("not-a-token", settings)->Token(base::Background());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "permanent authorization error: no valid service token provided, please provide one via environment "
            "variable \"QX_CLOUD_TOKEN\" or by other means");
  EXPECT_TRUE(IsPermanentAuthorizationError(bad.error()));
}

// The error type a case expects; it is checked apart from whether the failure counts as permanent.
enum class Kind { kInvalidGrant, kNoOrganization, kInvalidRequest, kServer };

// Each row gives one server answer and the error it must become. The two 403 rows carry the same
// error name and differ in the description alone: the one asking to select an organization is not
// permanent, the other is. A body that is not JSON still gives an OAuthError, named "unknown" and
// with the body as its description.
TEST_F(TokenSourcesTest, AuthorizationServerAnswersAreClassified) {
  struct Case {
    std::string name;
    Answer answer;
    Kind want;
    bool permanent;
    std::string name_field, description;
  } cases[] = {
      {"invalid grant", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})"},
       Kind::kInvalidGrant, true, "invalid_grant", "Unknown or invalid refresh token."},
      {"no organization",
       {.status = 403, .body = R"({"error":"access_denied","error_description":"Please select your organization to continue"})"},
       Kind::kNoOrganization, false},
      {"other 403", {.status = 403, .body = R"({"error":"access_denied","error_description":"Blocked user"})"},
       Kind::kInvalidRequest, true, "access_denied", "Blocked user"},
      {"503", {.status = 503, .body = R"({"error":"temporarily_unavailable","error_description":"try later"})"},
       Kind::kServer, false, "temporarily_unavailable", "try later"},
      {"not json", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"}, Kind::kServer, false,
       "unknown", "Internal Server Error"},
  };
  for (const auto& c : cases) {
    // One scripted answer is enough, since none of these failures is retried; a retry would wait
    // on the fake clock, which this test does not move.
    cloud->Script(Role::kAuth, "/oauth/token", {c.answer});
    auto t = NewSource(kUsr + "rt-any", Recorder(), settings)->Token(base::Background());
    ASSERT_FALSE(t.ok()) << c.name;
    const base::Error& err = t.error();
    EXPECT_EQ(IsPermanentAuthorizationError(err), c.permanent) << c.name << ": " << err.Message();
    // The server did answer, so even a 5xx status is not a transport error here.
    EXPECT_FALSE(IsTransportError(err)) << c.name;
    switch (c.want) {
      case Kind::kInvalidGrant: EXPECT_NE(base::As<InvalidGrantError>(err), nullptr) << c.name; break;
      case Kind::kNoOrganization: EXPECT_TRUE(IsNoOrganizationDefinedError(err)) << c.name; break;
      case Kind::kInvalidRequest: EXPECT_NE(base::As<InvalidTokenRequestError>(err), nullptr) << c.name; break;
      case Kind::kServer: EXPECT_NE(base::As<Auth0ServerError>(err), nullptr) << c.name; break;
    }
    // Rows without a name, such as "no organization", skip the check of the OAuth details.
    if (!c.name_field.empty()) {
      const auto* o = base::As<OAuthError>(err);
      ASSERT_NE(o, nullptr) << c.name;
      EXPECT_EQ(o->Status, c.answer.status) << c.name;
      EXPECT_EQ(o->Name, c.name_field) << c.name;
      EXPECT_EQ(o->Description, c.description) << c.name;
    }
  }
  // Failures do not reach the saver in any of the cases.
  EXPECT_TRUE(Saved().empty());
}

// Fifteen attempts have fourteen waits between them, as there is none after the last. The first
// two are 4 s and 8 s plus 50 ms of jitter; doubling again would give 16 s, which is over the
// limit, so the remaining twelve are 15 s each.
TEST_F(TokenSourcesTest, RateLimitIsRetriedFifteenTimesWithGrowingWaits) {
  std::vector<Answer> limited(15, Answer{.status = 429, .body = R"({"error":"too_many_requests"})"});
  cloud->Script(Role::kAuth, "/oauth/token", limited);
  auto src = NewSource(kUsr + "rt-any", Recorder(), settings);
  auto t = TokenAdvancingWaits(src, 14);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsAuth0RateLimitError(t.error())) << t.error().Message();
  EXPECT_EQ(TokenRequests().size(), 15u);
  std::vector<base::Duration> want{4050ms, 8050ms};
  // Keeps the first two entries and appends twelve of 15 s.
  want.resize(14, 15s);
  EXPECT_EQ(clock.Waits(), want);
}

TEST_F(TokenSourcesTest, RateLimitThenSuccessGivesTheToken) {
  cloud->AddRefreshToken("rt-1", Account{settings.user_client_id, UserClaims("auth0|1")});
  // The scripted answers run out after two requests, and the third is served from the registered
  // refresh token.
  cloud->Script(Role::kAuth, "/oauth/token", {{.status = 429}, {.status = 429}});
  auto t = TokenAdvancingWaits(NewSource(kUsr + "rt-1", Recorder(), settings), 2);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(clock.Waits(), (std::vector<base::Duration>{4050ms, 8050ms}));
  // The saver lies inside the retry but sees no failed attempts, so three attempts lead to one
  // save.
  EXPECT_EQ(Saved().size(), 1u);
}

TEST_F(TokenSourcesTest, RefusedPortGivesATransportError) {
  // Port 0 lets the system pick a free port. Once the listener is closed nothing accepts there, so
  // the connection is refused.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string closed = (*l)->Address();
  (*l)->Close().Ignore();
  settings.auth_url = "http://" + closed;
  auto t = NewSource(kUsr + "rt-1", Recorder(), settings)->Token(base::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsTransportError(t.error())) << t.error().Message();
  EXPECT_FALSE(IsPermanentAuthorizationError(t.error()));
  EXPECT_NE(t.error().Message().find("connection refused"), std::string::npos) << t.error().Message();
}

TEST_F(TokenSourcesTest, ClientTimeoutAwaitingHeadersGivesATransportError) {
  cloud->Script(Role::kAuth, "/oauth/token", {{.hang = true}});
  // A client of the test's own, so the short timeout does not reach the one other sources share.
  auto quick = std::make_shared<base::http::Client>(NewOAuthHTTPClient());
  // This timeout runs in real time, not on the fake clock, so it is kept short.
  quick->timeout = 100ms;
  settings.oauth_client = quick;
  auto t = NewSource(kUsr + "rt-1", Recorder(), settings)->Token(base::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsTransportError(t.error())) << t.error().Message();
}

TEST_F(TokenSourcesTest, FailedTLSHandshakeIsNotATransportError) {
  std::string url = cloud->AuthURL();
  // Keeps host and port but speaks TLS to a server that expects plain HTTP. The connection is made
  // and only the handshake fails, which must not pass for an unreachable server.
  settings.auth_url = "https://" + url.substr(std::string("http://").size());
  auto t = NewSource(kUsr + "rt-1", Recorder(), settings)->Token(base::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_FALSE(IsTransportError(t.error())) << t.error().Message();
  EXPECT_TRUE(base::IsKind(t.error(), base::net::kTLSHandshakeError)) << t.error().Message();
}

}  // namespace
}  // namespace agent::token
