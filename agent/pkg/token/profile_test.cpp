/*
 * Feeds hand-made tokens to the JWT reader, to both profile parsers and to the functions that
 * attach a profile to a token. The base addresses come from the constants below, so the results
 * don't depend on the current settings. WithIDToken puts the claims where ReadClaims looks first,
 * while tests that fill just the access token go through its fallback. Where a log line is part of
 * the outcome, LogCapture counts it.
 */
#include "agent/pkg/token/profile.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/jwt.h"
#include "base/encoding.h"
#include "base/json/codec.h"
#include "testing/cloud/cloud.h"

namespace agent::token {
namespace {

using base::json::Value;
using testing::cloud::MakeJWT;

const std::string kWeb = "https://app.test";
const std::string kHub = "https://hub.test";

// Routes the process's log into a recording for one test.
class LogCapture {
 public:
  // The logger is shared by the whole process, so the destructor must undo this even when an
  // ASSERT leaves the test early. It restores the default logger, not the one found here, so
  // captures must not be nested.
  LogCapture() : rec_(std::make_shared<logs::RecordingHandler>()) { logs::SetLogger(logs::Slog(rec_)); }
  ~LogCapture() { logs::SetLogger(logs::DefaultLogger()); }
  int Count(const std::string& message) const {
    int n = 0;
    // Counts exact matches: the comparison adds 1 or 0.
    for (const auto& m : rec_->Messages()) n += m == message;
    return n;
  }

 private:
  std::shared_ptr<logs::RecordingHandler> rec_;
};

// The access token is no JWT, so the claims can come from the identity token alone.
oauth2::Token WithIDToken(const Value& claims) {
  oauth2::Token t;
  t.AccessToken = "opaque-access-token";
  t.extras.emplace("id_token", MakeJWT(claims));
  return t;
}

// Starts from an empty object, not a null value, so that Claims({}) stands for a claim that is
// present but has no members.
Value Claims(std::initializer_list<std::pair<std::string, Value>> members) {
  Value v = Value(Value::Object{});
  for (const auto& [k, val] : members) v[k] = val;
  return v;
}

TEST(JWTTest, ReadsClaimsWithoutCheckingTheSignature) {
  auto jwt = ParseSigned(MakeJWT(Claims({{"sub", "auth0|1"}})));
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  auto claims = jwt->Claims();
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Find("sub")->AsString(), "auth0|1");
}

// Shows at which step each bad text fails: ParseSigned rejects a wrong number of parts, bad base64
// and an unusable header, while the content of the claims is judged later by Claims().
TEST(JWTTest, RejectsWhatIsNotACompactJWT) {
  auto b64 = [](const std::string& s) { return base::Base64Encode(s, base::kBase64RawURL); };
  std::string header = b64(R"({"alg":"RS256"})");
  struct Case {
    std::string name, text;
    bool parses;  // ParseSigned succeeds, Claims fails
  } cases[] = {
      {"empty", "", false},
      {"two parts", header + "." + b64("{}"), false},
      {"four parts", header + ".a.b.c", false},
      {"bad base64", header + ".%%%." + b64("sig"), false},
      {"header not json", b64("nope") + "." + b64("{}") + "." + b64("sig"), false},
      {"header without alg", b64(R"({"typ":"JWT"})") + "." + b64("{}") + "." + b64("sig"), false},
      {"claims not json", header + "." + b64("not json") + "." + b64("sig"), true},
      {"claims not an object", header + "." + b64("[1,2]") + "." + b64("sig"), true},
  };
  for (const auto& c : cases) {
    auto jwt = ParseSigned(c.text);
    EXPECT_EQ(jwt.ok(), c.parses) << c.name;
    // Claims() is tried just on texts that parsed, as a failed result holds no JWT to ask.
    if (jwt.ok()) {
      EXPECT_FALSE(jwt->Claims().ok()) << c.name;
    }
  }
}

// The text claims all differ, so two swapped fields would fail the comparison of the whole
// profile.
TEST(ProfileTest, CloudParserReadsNamespacedAndStandardClaims) {
  Value claims = Claims({
      {kWeb + "/account_type", "service"},
      {kWeb + "/service_account_id", "sa-1"},
      {kWeb + "/authorization_type", "sso"},
      {kWeb + "/authorization_name", "okta"},
      {kWeb + "/org_id", "org-7"},
      {kWeb + "/features", Claims({{"turbo_mode", true}})},
      {"name", "Jo Doe"},
      {"nickname", "jo"},
      {"email", "jo@example.com"},
      {"picture", "https://img/jo.png"},
      {"sub", "auth0|7"},
  });
  auto p = profileParserQXC(kWeb).ParseClaims(WithIDToken(claims));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  WithProfile want{.AccountType = "service", .ServiceAccountID = "sa-1", .Features = {.TurboMode = true},
                   .Name = "Jo Doe", .Email = "jo@example.com", .Nickname = "jo", .OrgID = "org-7",
                   .Picture = "https://img/jo.png", .Sub = "auth0|7", .AuthType = "sso", .AuthName = "okta"};
  EXPECT_EQ(*p, want);
}

// A number, a boolean and an empty array stand where text is expected. The parse still succeeds,
// so one odd claim doesn't cost the rest of the profile.
TEST(ProfileTest, ClaimOfAnotherTypeCountsAsAbsent) {
  auto p = profileParserQXC(kWeb).ParseClaims(
      WithIDToken(Claims({{kWeb + "/account_type", 3}, {"sub", true}, {"name", Value(Value::Array{})}})));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->AccountType, "");
  EXPECT_EQ(p->Sub, "");
  EXPECT_EQ(p->Name, "");
}

TEST(ProfileTest, AccessTokenIsTheFallbackSource) {
  // There is no id_token extra here, so ReadClaims fails on its "<nil>" text and goes on to the
  // access token.
  oauth2::Token t;
  t.AccessToken = MakeJWT(Claims({{"sub", "from-access"}}));
  auto p = profileParserQXC(kWeb).ParseClaims(t);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Sub, "from-access");
}

TEST(ProfileTest, NeitherTokenAJWTGivesTheEmptyProfileAndOneDebugLine) {
  LogCapture logs;
  oauth2::Token t;
  t.AccessToken = "opaque";
  t.extras.emplace("id_token", std::string("also opaque"));
  oauth2::Token out = WithParsedProfile(t, profileParserQXC(kWeb));
  auto [p, ok] = GetProfile(out);
  EXPECT_FALSE(ok);
  EXPECT_EQ(p, WithProfile{});
  EXPECT_EQ(logs.Count("Failed to parse ID token, using empty profile..."), 1);
  // The returned copy loses its other extras but keeps the access token.
  EXPECT_EQ(out.Extra("id_token"), nullptr);
  EXPECT_EQ(out.AccessToken, "opaque");
}

TEST(ProfileTest, FeaturesTable) {
  // An empty log text means that the messages of that case are not checked.
  struct Case {
    std::string name;
    std::optional<Value> features;
    bool want;
    std::string log;
  } cases[] = {
      {"absent", std::nullopt, true, "No features claim present, assuming legacy configuration"},
      {"empty object", Claims({}), false, ""},
      {"turbo on", Claims({{"turbo_mode", true}}), true, ""},
      {"turbo off", Claims({{"turbo_mode", false}}), false, ""},
      {"turbo as text", Claims({{"turbo_mode", "true"}}), false, "Invalid turbo mode feature"},
      {"not an object", Value("turbo"), false, "Invalid features claim format"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the counts from adding up over the loop.
    LogCapture logs;
    Value claims = Claims({{"sub", "s"}});
    if (c.features) claims[kWeb + "/features"] = *c.features;
    EXPECT_EQ(ExtractFeatures(claims, kWeb), c.want) << c.name;
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Count(c.log), 1) << c.name;
    }
  }
}

// Returns a fixed profile with a subject and counts its calls, which shows whether
// WithParsedProfile parsed or kept what it had. The count is mutable because ParseClaims is const.
class CountingParser : public ProfileParser {
 public:
  base::Result<WithProfile> ParseClaims(const oauth2::Token&) const override {
    ++calls;
    return WithProfile{.Name = "parsed", .Sub = "sub-1"};
  }
  mutable int calls = 0;
};

TEST(ProfileTest, ParsedOnceThenKept) {
  CountingParser parser;
  oauth2::Token t;
  t.AccessToken = "at";
  t.extras.emplace("id_token", std::string("jwt"));
  // The first call parses and attaches the subject sub-1; the second finds that subject and
  // returns the token as it is, so the count stays at 1.
  oauth2::Token once = WithParsedProfile(t, parser);
  oauth2::Token twice = WithParsedProfile(once, parser);
  EXPECT_EQ(parser.calls, 1);
  EXPECT_EQ(GetProfile(twice).first.Name, "parsed");
  EXPECT_TRUE(GetProfile(twice).second);
  EXPECT_NE(t.Extra("id_token"), nullptr);  // the given token is untouched
  EXPECT_EQ(once.Extra("id_token"), nullptr);
}

TEST(ProfileTest, ProfileWithoutSubjectCountsAsAbsent) {
  CountingParser parser;
  WithProfile no_sub{.AccountType = "user", .Name = "n", .Email = "e", .OrgID = "o", .AuthType = "custom"};
  oauth2::Token t;
  t.extras.emplace(kProfileExtra, no_sub);
  // The stored profile comes back unchanged; the flag alone says that it doesn't count.
  auto [p, ok] = GetProfile(t);
  EXPECT_FALSE(ok);
  EXPECT_EQ(p, no_sub);
  // The result is dropped on purpose: the count shows that a stored profile without a subject
  // doesn't prevent a parse.
  WithParsedProfile(t, parser);
  EXPECT_EQ(parser.calls, 1);
  EXPECT_FALSE(GetProfile(oauth2::Token{}).second);
}

// In the first case the web address's account_type says "service", yet the result is "user",
// because this parser fixes the kind and takes the organization from its constructor. In the
// second the top-level name is ignored, as names are read from inside the hub claim.
TEST(ProfileTest, EngineAccountParserFixesKindAndOrganization) {
  struct Case {
    std::string name;
    Value claims;
    WithProfile want;
  } cases[] = {
      {"hub claim and subject",
       Claims({{"sub", "hub|1"},
               {kHub, Claims({{"uuid", "u-1"}, {"username", "jo"}, {"email", "jo@example.com"}})},
               {kWeb + "/account_type", "service"}}),
       {.AccountType = "user", .ServiceAccountID = "u-1", .Name = "jo", .Email = "jo@example.com", .Nickname = "jo",
        .OrgID = "acme", .Sub = "hub|1", .AuthType = "custom"}},
      {"no subject, no hub claim", Claims({{"name", "x"}}),
       {.AccountType = "user", .OrgID = "acme", .AuthType = "custom"}},
  };
  for (const auto& c : cases) {
    oauth2::Token t;
    t.AccessToken = MakeJWT(c.claims);
    auto p = profileParserVelkorDesktop("acme", kHub).ParseClaims(t);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(*p, c.want) << c.name;
  }
}

// The text is compared as a whole, which pins the key names, the field order and the writing of
// empty fields. The flag's key is TurboMode here, unlike turbo_mode in the claims.
TEST(ProfileTest, JSONFormUsesTheStateFileKeys) {
  WithProfile p{.AccountType = "user", .Features = {.TurboMode = true}, .Name = "Jo", .Sub = "s"};
  auto text = base::json::Marshal(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"account_type":"user","service_account_id":"","features":{"TurboMode":true},"name":"Jo",)"
            R"("email":"","nickname":"","org_id":"","picture":"","sub":"s","auth_type":"","auth_name":""})");
  WithProfile back;
  // Unmarshal returns an error value that tests false on success.
  ASSERT_FALSE(base::json::Unmarshal(*text, &back));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace agent::token
