/*
 * Tests the token-source wrappers and the error classifier against scripted inner sources, with a
 * fake clock where expiry matters. A ScriptedSource hands out prepared tokens and failures in
 * order and counts the calls, so a test can tell both what a wrapper returned and whether it asked
 * its inner source at all. The classifier is driven by a table of made-up errors, each paired with
 * the kind expected back and, for some server answers, the name and description taken from the
 * body. LogCapture swaps the logger, so it has to exist before the call whose records a test
 * reads.
 */
#include "agent/pkg/token/wrappers.h"

#include <gtest/gtest.h>

#include <deque>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/oauth2/config.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/sources.h"
#include "base/net/neterror.h"
#include "base/net/tls.h"

namespace agent::token {
namespace {

using oauth2::Token;

Token Tok(std::string access, base::Time expiry = base::Time{}) {
  Token t;
  t.AccessToken = std::move(access);
  t.Expiry = expiry;
  return t;
}

// Answers with the scripted results in order, then fails.
class ScriptedSource : public TokenSource {
 public:
  explicit ScriptedSource(std::vector<base::Result<oauth2::Token>> answers)
      : answers_(answers.begin(), answers.end()) {}
  base::Result<oauth2::Token> Token(const base::Context&) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted before the script is looked at, so a call that finds it empty counts as well.
    ++calls_;
    if (answers_.empty()) return base::New("script exhausted");
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<oauth2::Token>> answers_;
  int calls_ = 0;
};

// Collects log records in memory while the object lives. The destructor installs the default
// logger, not the one that was set before, so captures must not be nested: the end of the inner
// one would cut off the outer one.
class LogCapture {
 public:
  LogCapture() : rec(std::make_shared<logs::RecordingHandler>()) { logs::SetLogger(logs::Slog(rec)); }
  ~LogCapture() { logs::SetLogger(logs::DefaultLogger()); }
  std::vector<logs::Record> Find(const std::string& message) const {
    std::vector<logs::Record> out;
    for (const auto& r : rec->Records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  std::shared_ptr<logs::RecordingHandler> rec;
};

// The first token expires at 60 s. Two calls at 0 s cost one inner call; at 51 s only 9 s are
// left, so the token no longer counts as valid and the inner source is asked again. Its failure
// reaches the caller instead of the old token and is not kept: the next call asks once more and
// gets "second", which makes three inner calls.
TEST(ReuseTest, ServesTheCachedTokenWhileValid) {
  base::FakeClock clock;
  auto inner = std::make_shared<ScriptedSource>(std::vector<base::Result<Token>>{
      Tok("first", clock.Now() + std::chrono::minutes(1)), base::New("down"), Tok("second")});
  reuseTokenSource src(inner, clock);
  EXPECT_EQ(src.Token(base::Background())->AccessToken, "first");
  EXPECT_EQ(src.Token(base::Background())->AccessToken, "first");
  EXPECT_EQ(inner->calls(), 1);
  clock.Advance(std::chrono::seconds(51));  // within 10 s of the expiry
  auto failed = src.Token(base::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "down");
  EXPECT_EQ(src.Token(base::Background())->AccessToken, "second");
  EXPECT_EQ(inner->calls(), 3);
}

// The wrapper must be transparent: the caller still gets the token and then the failure, while the
// callback records one entry for each, in call order.
TEST(NotifiedTest, CallbackSeesSuccessesAndFailures) {
  auto inner = std::make_shared<ScriptedSource>(std::vector<base::Result<Token>>{Tok("a"), base::New("boom")});
  std::vector<std::string> seen;
  auto src = OnToken(inner, [&](const base::Result<Token>& r) { seen.push_back(r ? "token " + r->AccessToken : "error " + r.error().Message()); });
  EXPECT_TRUE(src->Token(base::Background()).ok());
  EXPECT_FALSE(src->Token(base::Background()).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"token a", "error boom"}));
}

// The same access token comes twice on purpose. Both must be saved, which shows that the wrapper
// does not compare a token with the last one saved, and the failure between them must leave no
// entry.
TEST(PersistedTest, SavesEverySuccessWithThePrefixAndNoFailure) {
  auto inner =
      std::make_shared<ScriptedSource>(std::vector<base::Result<Token>>{Tok("a"), base::New("boom"), Tok("a")});
  std::vector<std::string> saved;
  persistedTokenSource src(inner, [&](const std::string& p, const Token& t) { saved.push_back(p + t.AccessToken); },
                           "pfx_");
  for (int i = 0; i < 3; ++i) (void)src.Token(base::Background());
  EXPECT_EQ(saved, (std::vector<std::string>{"pfx_a", "pfx_a"}));
}

TEST(WithProfileTest, AttachesTheParsedProfileToSuccessesOnly) {
  class Fixed : public ProfileParser {
   public:
    // Ignores the token, so the subject "s-1" found on the result can only have come through this
    // parser.
    base::Result<WithProfile> ParseClaims(const oauth2::Token&) const override { return WithProfile{.Sub = "s-1"}; }
  };
  auto inner = std::make_shared<ScriptedSource>(std::vector<base::Result<Token>>{Tok("a"), base::New("boom")});
  withProfileTokenSource src(inner, std::make_shared<Fixed>());
  auto t = src.Token(base::Background());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(GetProfile(*t).first.Sub, "s-1");
  EXPECT_EQ(src.Token(base::Background()).error().Message(), "boom");
}

TEST(FallbackTest, AsksInOrderAndReportsEveryFailure) {
  base::Error transport = NewTransportError(base::New("dial tcp: refused"));
  struct Case {
    std::string name;
    // One script for each source, in the order in which the sources are asked.
    std::vector<std::vector<base::Result<Token>>> scripts;
    std::string want_token;  // empty: a failure
    std::string want_error;
    std::vector<std::string> want_reports;  // "index/count: error"
    // Calls expected at each source. A 0 proves that the search ended earlier: {1, 0} appears both
    // when the first source succeeds and when its transport error stops the search.
    std::vector<int> want_calls;
  } cases[] = {
      {"first succeeds", {{Tok("one")}, {Tok("two")}}, "one", "", {}, {1, 0}},
      {"first fails", {{base::New("no engine login")}, {Tok("two")}}, "two", "", {"0/2: no engine login"}, {1, 1}},
      {"transport stops", {{transport}, {Tok("two")}}, "", transport.Message(), {"0/2: dial tcp: refused"}, {1, 0}},
      {"all fail",
       {{base::New("a")}, {base::New("b")}},
       "",
       "permanent authorization error: none of authorization sources can provide a token",
       {"0/2: a", "1/2: b"},
       {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<ScriptedSource>> inner;
    std::vector<TokenSourcePtr> sources;
    for (const auto& s : c.scripts) {
      // The same object goes into both lists: `inner` keeps the concrete type for calls(),
      // `sources` holds it as the interface the wrapper takes.
      inner.push_back(std::make_shared<ScriptedSource>(s));
      sources.push_back(inner.back());
    }
    std::vector<std::string> reports;
    auto src = FallbackTokenSource(
        [&](const base::Error& err, const TokenSourcePtr& which, size_t i, size_t n) {
          // The index must lead back to the source that failed. `sources` is captured by reference
          // and is passed below without a move, so it can still be indexed when the callback runs.
          EXPECT_EQ(which, sources[i]) << c.name;
          reports.push_back(std::to_string(i) + "/" + std::to_string(n) + ": " + err.Message());
        },
        sources);
    auto t = src->Token(base::Background());
    if (c.want_token.empty()) {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().Message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(t.ok()) << c.name;
      EXPECT_EQ(t->AccessToken, c.want_token) << c.name;
    }
    EXPECT_EQ(reports, c.want_reports) << c.name;
    for (size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(inner[i]->calls(), c.want_calls[i]) << c.name << " " << i;
  }
}

// Also covers a null callback: the single source fails, there is nobody to report to, and the
// search must still end in the permanent error.
TEST(FallbackTest, AllFailingIsPermanent) {
  auto src = FallbackTokenSource(nullptr, {std::make_shared<invalidTokenSource>(base::New("x"))});
  auto t = src->Token(base::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsPermanentAuthorizationError(t.error()));
}

// Builds an authorization-server answer the way a failed token request delivers it: a
// RetrieveError inside a wrapping error with the request's text. The classifier therefore has to
// look through the wrapping to find status, body and headers.
base::Error Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto e = std::make_shared<oauth2::RetrieveError>();
  e->status = status;
  e->status_line = std::to_string(status);
  e->body = std::move(body);
  for (auto& [k, v] : headers) e->header.Set(k, v);
  return base::Wrap(base::Error(std::move(e)), "Post \"https://auth/oauth/token\"");
}

// The outcome expected from ClassifyError; the switch in the table test turns each value into its
// checks.
enum class Want { kUnchanged, kNoOrganization, kTimeout, kInvalidGrant, kInvalidRequest, kRateLimit, kServer, kOAuth, kTransport };

// The cases come in near pairs that mark the edges of each rule: a 20-minute browser time-out
// against a 5-minute one, a dial over "tcp" against "tcp4", a failed dial against a failed read, a
// 403 that asks for an organization against one that says "blocked". A body that yields no usable
// error name, such as HTML or {"error":7}, must give the name "unknown" with the whole body as
// description.
TEST(ClassifyTest, Table) {
  base::Error dial = base::Make<base::net::OpError>("dial", "tcp", "", "127.0.0.1:1",
                                                    base::New("connect: connection refused"));
  // A failed name lookup is a dial error too, with the DNS error as its cause, so it must be
  // classed like a refused connection.
  base::Error dns = base::Make<base::net::OpError>(
      "dial", "tcp", "", "", base::Make<base::net::DNSError>("auth.example", "no such host", true, false));
  struct Case {
    std::string name;
    base::Error err;
    Want want;
    // Expected OAuthError fields. An empty name_field skips these checks, as for the rate-limited
    // case, where only the kind is tested.
    std::string name_field, description;
  } cases[] = {
      {"org callback", base::Make<CallbackError>("access_denied", "Please select your organization first"),
       Want::kNoOrganization},
      {"other callback", base::Make<CallbackError>("access_denied", "User did not authorize"), Want::kUnchanged},
      {"browser timeout", NewBrowserAuthorizationTimeoutError(std::chrono::minutes(20)), Want::kTimeout},
      {"other timeout", NewBrowserAuthorizationTimeoutError(std::chrono::minutes(5)), Want::kUnchanged},
      {"invalid grant", Answer(400, R"({"error":"invalid_grant","error_description":"Unknown refresh token"})"),
       Want::kInvalidGrant, "invalid_grant", "Unknown refresh token"},
      {"organization", Answer(403, R"({"error":"access_denied","error_description":"please select your organization"})"),
       Want::kNoOrganization},
      {"other 403", Answer(403, R"({"error":"access_denied","error_description":"blocked"})"), Want::kInvalidRequest,
       "access_denied", "blocked"},
      {"rate limited", Answer(429, R"({"error":"too_many_requests"})"), Want::kRateLimit},
      {"server", Answer(503, R"({"error":"temporarily_unavailable"})"), Want::kServer, "temporarily_unavailable", ""},
      {"not json", Answer(502, "<html>bad gateway</html>"), Want::kServer, "unknown", "<html>bad gateway</html>"},
      {"wrong types", Answer(400, R"({"error":7})"), Want::kInvalidRequest, "unknown", R"({"error":7})"},
      {"below 400", Answer(304, ""), Want::kOAuth, "unknown", ""},
      {"refused dial", base::Wrap(dial, "Post \"x\""), Want::kTransport},
      {"name resolution", dns, Want::kTransport},
      {"dial of another network",
       base::Make<base::net::OpError>("dial", "tcp4", "", "1.2.3.4:1", base::New("refused")), Want::kUnchanged},
      {"read failure", base::Make<base::net::OpError>("read", "tcp", "", "1.2.3.4:1", base::New("reset")),
       Want::kUnchanged},
      {"client timeout", base::WrapKind(base::New("context deadline exceeded"), oauth2::kClientTimeout, "oauth2"),
       Want::kTransport},
      {"client timeout text",
       base::New("Post \"x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"),
       Want::kTransport},
      {"tls handshake", base::WrapKind(base::New("certificate verify failed"), base::net::kTLSHandshakeError, "tls handshake"),
       Want::kUnchanged},
  };
  for (const auto& c : cases) {
    base::Error got = ClassifyError(c.err);
    ASSERT_TRUE(got) << c.name;
    // Null when the result holds no OAuthError, so it is asserted before each use below.
    const auto* o = base::As<OAuthError>(got);
    switch (c.want) {
      case Want::kUnchanged: EXPECT_EQ(got, c.err) << c.name; break;
      case Want::kNoOrganization: EXPECT_TRUE(IsNoOrganizationDefinedError(got)) << c.name; break;
      // A known kind, yet returned as it came in, so the check is the same as for an unchanged
      // error.
      case Want::kTimeout: EXPECT_EQ(got, c.err) << c.name; break;
      case Want::kInvalidGrant:
        EXPECT_NE(base::As<InvalidGrantError>(got), nullptr) << c.name;
        EXPECT_TRUE(IsPermanentAuthorizationError(got)) << c.name;
        break;
      case Want::kInvalidRequest:
        EXPECT_NE(base::As<InvalidTokenRequestError>(got), nullptr) << c.name;
        EXPECT_TRUE(IsPermanentAuthorizationError(got)) << c.name;
        break;
      case Want::kRateLimit: EXPECT_TRUE(IsAuth0RateLimitError(got)) << c.name; break;
      case Want::kServer:
        EXPECT_NE(base::As<Auth0ServerError>(got), nullptr) << c.name;
        // A server failure must not count as permanent, unlike a rejected grant or request.
        EXPECT_FALSE(IsPermanentAuthorizationError(got)) << c.name;
        break;
      case Want::kOAuth:
        ASSERT_NE(o, nullptr) << c.name;
        // Status 304 is below 400 and fits none of the narrower kinds, so nothing may be wrapped
        // around the general error.
        EXPECT_EQ(got.node(), o) << c.name;  // the OAuthError itself
        break;
      case Want::kTransport:
        EXPECT_TRUE(IsTransportError(got)) << c.name;
        // The transport kind is added without changing the text.
        EXPECT_EQ(got.Message(), c.err.Message()) << c.name;
        break;
    }
    if (!c.name_field.empty()) {
      ASSERT_NE(o, nullptr) << c.name;
      EXPECT_EQ(o->Name, c.name_field) << c.name;
      EXPECT_EQ(o->Description, c.description) << c.name;
      // The error passed in must stay reachable from the classified one.
      EXPECT_TRUE(base::Is(got, c.err)) << c.name;  // Origin
    }
  }
}

TEST(ClassifyTest, LogsTheAnswerAndTheKind) {
  LogCapture logs;
  // The answer has one body member beyond the usual two and two of the headers looked up below, so
  // the test can follow each into the details.
  base::Error got = ClassifyError(Answer(403, R"({"error":"access_denied","error_description":"blocked","extra":1})",
                                         {{"X-Auth0-Requestid", "req-9"}, {"X-Ratelimit-Remaining", "29"}}));
  const auto* o = base::As<OAuthError>(got);
  ASSERT_NE(o, nullptr);
  // Headers are found under lower-case names, next to the members of the JSON body.
  EXPECT_EQ(o->Details.Find("x-auth0-requestid")->AsString(), "req-9");
  EXPECT_EQ(o->Details.Find("x-ratelimit-remaining")->AsString(), "29");
  // This header was not in the answer; its entry must still exist, holding an empty string, since
  // the result of Find is used without a check.
  EXPECT_EQ(o->Details.Find("x-ratelimit-limit")->AsString(), "");
  EXPECT_EQ(o->Details.Find("extra")->NumberLiteral(), "1");

  // One classification writes two records: the server's answer at info, then the resulting kind at
  // warn.
  auto info = logs.Find("Authorization failure");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, logs::Level::Info);
  EXPECT_EQ(logs::Find(info[0], "status")->int64(), 403);
  EXPECT_EQ(logs::Find(info[0], "name")->str(), "access_denied");
  // The details are logged as one string, so the header value is searched for inside it.
  EXPECT_NE(logs::Find(info[0], "details")->str().find("req-9"), std::string::npos);
  auto warn = logs.Find("Failed to obtain a valid token");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logs::Level::Warn);
  EXPECT_EQ(logs::Find(warn[0], "error")->str(), "access_denied");
  EXPECT_EQ(logs::Find(warn[0], "description")->str(), "blocked");
}

// One wrapper handles both results in turn: the token must pass through untouched, and the 400
// after it must come out as a permanent error.
TEST(ClassifyTest, ErrorWrapperPassesSuccessAndClassifiesFailure) {
  auto inner = std::make_shared<ScriptedSource>(
      std::vector<base::Result<Token>>{Tok("a"), Answer(400, R"({"error":"invalid_grant"})")});
  errorWrapperTokenSource src(inner);
  EXPECT_EQ(src.Token(base::Background())->AccessToken, "a");
  EXPECT_TRUE(IsPermanentAuthorizationError(src.Token(base::Background()).error()));
}

}  // namespace
}  // namespace agent::token
