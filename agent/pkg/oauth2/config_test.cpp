/*
 * Runs the refreshing source and the authorization-code grant against a test cloud that the
 * fixture starts afresh for each test. A test first plants a refresh token, a code or a scripted
 * answer in the cloud, then asks for a token, and last checks the result and often the form the
 * cloud recorded. Expiries are measured on the fixture's fake clock, so validity changes only when
 * a test advances it. The time-out tests use a scripted answer that hangs, and tell the HTTP
 * client's own limit from the caller's deadline.
 */
#include "agent/pkg/oauth2/config.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "testing/cloud/cloud.h"

namespace agent::oauth2 {
namespace {

using testing::cloud::Account;
using testing::cloud::Answer;
using testing::cloud::Role;
using testing::cloud::TestCloud;

constexpr const char* kClient = "client-under-test";

class OAuth2ConfigTest : public ::testing::Test {
 protected:
  // The token URL exists only once the cloud runs, so the config is filled in after the start. cfg
  // holds a pointer to the fixture's clock, and so do its copies inside the sources; no source may
  // outlive the fixture. A failed start is a fatal failure here, and gtest then skips the test
  // body, which would otherwise use a null cloud.
  void SetUp() override {
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    cfg.ClientID = kClient;
    cfg.Endpoint.TokenURL = cloud->AuthURL() + "/oauth/token";
    cfg.clock = &clock;
    base::http::Client client;
    client.timeout = std::chrono::seconds(15);
    ctx = WithHTTPClient(base::Background(), client);
  }

  std::vector<testing::cloud::Received> TokenRequests() { return cloud->Requests(Role::kAuth, "/oauth/token"); }

  // The access token is left empty, so Valid is false whatever the clock says and the first Token
  // call has to turn to the refresh token.
  Token Stored(const std::string& refresh) {
    Token t;
    t.RefreshToken = refresh;
    t.Expiry = base::Time(std::chrono::seconds(1));
    return t;
  }

  std::unique_ptr<TestCloud> cloud;
  base::FakeClock clock;
  Config cfg;
  base::Context ctx;
};

TEST_F(OAuth2ConfigTest, RefreshSendsTheRefreshTokenAndClientIDAsForm) {
  base::json::Value claims;
  claims["sub"] = "auth0|42";
  cloud->AddRefreshToken("rt-1", Account{kClient, claims});
  auto src = NewRefreshingSource(ctx, cfg, Stored("rt-1"));
  auto t = src->Token();
  ASSERT_TRUE(t.ok()) << t.error().Message();

  auto got = TokenRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].form.Get("grant_type"), "refresh_token");
  EXPECT_EQ(got[0].form.Get("refresh_token"), "rt-1");
  EXPECT_EQ(got[0].form.Get("client_id"), kClient);
  // The client is identified by client_id alone, so neither a secret in the form nor basic
  // authentication in the header may appear.
  EXPECT_FALSE(got[0].form.Has("client_secret"));
  EXPECT_FALSE(got[0].header.Has("Authorization"));

  EXPECT_EQ(t->AccessToken, cloud->IssuedAccessTokens().at(0));
  EXPECT_EQ(t->TokenType, "Bearer");
  // The comparison can be exact because the fake clock does not move during the request: 86400
  // seconds, one day, is added to the same instant the test reads.
  EXPECT_EQ(t->Expiry, clock.Now() + std::chrono::seconds(86400));
  EXPECT_FALSE(t->ExtraText("id_token").empty());
  EXPECT_NE(t->RefreshToken, "rt-1");  // rotated
}

TEST_F(OAuth2ConfigTest, RefreshKeepsTheRefreshTokenWhenTheAnswerHasNone) {
  cloud->SetRotateRefreshTokens(false);
  // A short lifetime lets the test reach the end of validity with a single small step of the
  // clock.
  cloud->SetExpiresIn(60);
  cloud->AddRefreshToken("rt-keep", Account{kClient, {}});
  auto src = NewRefreshingSource(ctx, cfg, Stored("rt-keep"));
  auto first = src->Token();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->RefreshToken, "rt-keep");

  // While valid the token is served as it is; once it nears its expiry the
  // kept refresh token is used again.
  auto again = src->Token();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AccessToken, first->AccessToken);
  EXPECT_EQ(TokenRequests().size(), 1u);
  // 60 - 51 leaves 9 seconds, which is not more than the 10 of kExpiryDelta, so the token counts
  // as expired although its real expiry is still ahead.
  clock.Advance(std::chrono::seconds(51));
  auto later = src->Token();
  ASSERT_TRUE(later.ok()) << later.error().Message();
  auto got = TokenRequests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].form.Get("refresh_token"), "rt-keep");
}

TEST_F(OAuth2ConfigTest, EmptyRefreshTokenFailsWithoutARequest) {
  // With neither an access token nor a refresh token there is nothing to serve and nothing to
  // send, so the source has to fail before it reaches the network.
  auto src = NewRefreshingSource(ctx, cfg, Stored(""));
  auto t = src->Token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "oauth2: token expired and refresh token is not set");
  EXPECT_TRUE(TokenRequests().empty());
}

TEST_F(OAuth2ConfigTest, FailureStatusGivesARetrieveErrorWithTheAnswer) {
  // The two cases cover both texts of a RetrieveError. A JSON body with an error code gives the
  // quoted code and description; a plain body gives the status line followed by the body, and
  // error_code stays empty.
  struct Case {
    std::string name;
    Answer answer;
    std::string want_text;
    std::string want_code;
  } cases[] = {
      {"oauth error body",
       {.status = 403, .body = R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})",
        .headers = {{"X-Ratelimit-Limit", "30"}}},
       R"(oauth2: "invalid_grant" "Unknown or invalid refresh token.")",
       "invalid_grant"},
      {"plain body",
       {.status = 503, .body = "upstream down", .content_type = "text/plain"},
       "oauth2: cannot fetch token: 503 Service Unavailable\nResponse: upstream down",
       ""},
  };
  for (const auto& c : cases) {
    cloud->Script(Role::kAuth, "/oauth/token", {c.answer});
    // A new source for each case keeps a token or failure of one case from reaching the next.
    auto t = NewRefreshingSource(ctx, cfg, Stored("rt"))->Token();
    ASSERT_FALSE(t.ok()) << c.name;
    // The typed error is looked up in the returned one and is null when the failure was of another
    // kind, so it is asserted before its fields are read.
    const auto* re = base::As<RetrieveError>(t.error());
    ASSERT_NE(re, nullptr) << c.name;
    EXPECT_EQ(re->status, c.answer.status) << c.name;
    EXPECT_EQ(re->body, c.answer.body) << c.name;
    EXPECT_EQ(re->error_code, c.want_code) << c.name;
    EXPECT_EQ(t.error().Message(), c.want_text) << c.name;
    // The answer's headers must survive in the error, so that a caller can still read a rate limit
    // from a refused request.
    for (const auto& [k, v] : c.answer.headers) EXPECT_EQ(re->header.Get(k), v) << c.name;
  }
}

TEST_F(OAuth2ConfigTest, AnswerWithoutAccessTokenFails) {
  // The body is well-formed JSON and names a token type, so only the absent access_token can cause
  // the failure.
  cloud->Script(Role::kAuth, "/oauth/token", {{.body = R"({"token_type":"Bearer"})"}});
  auto t = NewRefreshingSource(ctx, cfg, Stored("rt"))->Token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "oauth2: server response missing access_token");
}

TEST_F(OAuth2ConfigTest, FormEncodedAnswerIsRead) {
  // Here the content type, not JSON, tells how the body is to be read, and expires_in arrives as
  // text: "120" must still become an expiry 120 seconds after now.
  cloud->Script(Role::kAuth, "/oauth/token",
                {{.body = "access_token=at-form&token_type=bearer&expires_in=120&refresh_token=rt-2",
                  .content_type = "application/x-www-form-urlencoded"}});
  auto t = NewRefreshingSource(ctx, cfg, Stored("rt"))->Token();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "at-form");
  EXPECT_EQ(t->RefreshToken, "rt-2");
  EXPECT_EQ(t->Expiry, clock.Now() + std::chrono::seconds(120));
}

TEST_F(OAuth2ConfigTest, ExchangeSendsTheCodeGrantWithVerifier) {
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-0123456789";
  // PKCE with SHA-256: the challenge is the unpadded base64url form of the verifier's hash. The
  // cloud is given only the challenge with the code, while the exchange sends the verifier itself.
  std::string challenge = base::Base64Encode(base::SHA256Raw(verifier), base::kBase64RawURL);
  // The same address is stored with the code and put in the config, since the grant has to repeat
  // the redirect_uri the code was issued for.
  cfg.RedirectURL = cloud->WebURL() + "/oauth/client/callback";
  cloud->AddCode("code-1", Account{kClient, {}}, cfg.RedirectURL, challenge);
  auto t = Exchange(ctx, cfg, "code-1", {{"code_verifier", verifier}});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto got = TokenRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(got[0].form.Get("code"), "code-1");
  EXPECT_EQ(got[0].form.Get("redirect_uri"), cfg.RedirectURL);
  EXPECT_EQ(got[0].form.Get("code_verifier"), verifier);
  EXPECT_EQ(got[0].form.Get("client_id"), kClient);

  // An authorization code works once. The second exchange sends the same values, so its refusal
  // comes from the code being spent.
  auto reused = Exchange(ctx, cfg, "code-1", {{"code_verifier", verifier}});
  ASSERT_FALSE(reused.ok());
  EXPECT_NE(base::As<RetrieveError>(reused.error()), nullptr);
}

TEST_F(OAuth2ConfigTest, ClientTimeoutAwaitingHeadersIsMarked) {
  cloud->Script(Role::kAuth, "/oauth/token", {{.hang = true}});
  // This client's 100 ms limit replaces the fixture's 15 seconds, and the context has no deadline,
  // so only the client's time-out can end the hanging request.
  base::http::Client quick;
  quick.timeout = std::chrono::milliseconds(100);
  auto t = NewRefreshingSource(WithHTTPClient(base::Background(), quick), cfg, Stored("rt"))->Token();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::IsKind(t.error(), kClientTimeout));
  EXPECT_NE(t.error().Message().find("Client.Timeout exceeded while awaiting headers"), std::string::npos)
      << t.error().Message();
}

TEST_F(OAuth2ConfigTest, CallersOwnDeadlineIsNotTheClientTimeout) {
  cloud->Script(Role::kAuth, "/oauth/token", {{.hang = true}});
  // The reverse of the test before: the context ends after 100 ms, long before the client's 15
  // seconds, so the error must be the deadline's and must not carry the client time-out mark.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
  auto t = Exchange(short_ctx, cfg, "code");
  // Releases the context's timer. It comes after the exchange, because cancelling earlier would
  // end the request for another reason than the deadline.
  cancel();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), base::ErrDeadlineExceeded()));
  EXPECT_FALSE(base::IsKind(t.error(), kClientTimeout));
}

}  // namespace
}  // namespace agent::oauth2
