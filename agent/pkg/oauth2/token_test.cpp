/*
 * Checks the token's header type, validity limit and extras on plain values with a fixed "now",
 * and the context-dropping adapter on a source that counts its calls. No network or clock is
 * involved.
 */
#include "agent/pkg/oauth2/token.h"

#include <gtest/gtest.h>

namespace agent::oauth2 {
namespace {

using std::chrono::seconds;

TEST(OAuth2TokenTest, TypeIsWrittenAsHeadersWantIt) {
  struct Case {
    std::string given, want;
  } cases[] = {
      {"", "Bearer"}, {"bearer", "Bearer"}, {"BEARER", "Bearer"}, {"mac", "MAC"},     {"Mac", "MAC"},
      {"basic", "Basic"}, {"BASIC", "Basic"}, {"DPoP", "DPoP"},   {"custom", "custom"},
  };
  for (const auto& c : cases) {
    Token t;
    t.TokenType = c.given;
    EXPECT_EQ(t.Type(), c.want) << c.given;
  }
}

// The limit is strict: with 11 seconds left the token is valid, with exactly 10 it is not, because
// 10 > 10 is false. The last case shows that a zero expiry does not help a token whose access
// token is empty.
TEST(OAuth2TokenTest, ValidNeedsAnAccessTokenAndMoreThanTenSecondsLeft) {
  const base::Time now = base::Time(seconds(1700000000));
  struct Case {
    std::string name;
    std::string access;
    base::Time expiry;
    bool want;
  } cases[] = {
      {"never expires", "at", base::Time{}, true},
      {"an hour left", "at", now + std::chrono::hours(1), true},
      {"eleven seconds left", "at", now + seconds(11), true},
      {"ten seconds left", "at", now + seconds(10), false},
      {"expired", "at", now - seconds(1), false},
      {"no access token", "", base::Time{}, false},
  };
  for (const auto& c : cases) {
    Token t;
    t.AccessToken = c.access;
    t.Expiry = c.expiry;
    EXPECT_EQ(t.Valid(now), c.want) << c.name;
  }
}

// The copy takes over the other fields but gets a new set of extras, so "id_token" is gone from it
// while the original keeps its own.
TEST(OAuth2TokenTest, WithExtraReplacesEveryExtraOfTheCopyOnly) {
  Token t;
  t.AccessToken = "at";
  t.extras.emplace("id_token", std::string("jwt"));
  Token u = t.WithExtra({{"profile", 7}});
  EXPECT_EQ(u.Extra("id_token"), nullptr);
  ASSERT_NE(u.Extra("profile"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*u.Extra("profile")), 7);
  EXPECT_EQ(t.ExtraText("id_token"), "jwt");
  EXPECT_EQ(u.AccessToken, "at");
  EXPECT_EQ(u.ExtraText("profile"), "");  // not a text
}

class CountingSource : public ContextlessTokenSource {
 public:
  base::Result<oauth2::Token> Token() override {
    ++calls;
    oauth2::Token t;
    t.AccessToken = "from-inner";
    return t;
  }
  // A plain int is enough as long as one task calls the source; concurrent callers would race on
  // it.
  int calls = 0;
};

TEST(OAuth2TokenTest, DropContextAsksTheInnerSourceWhateverTheContext) {
  auto inner = std::make_shared<CountingSource>();
  auto src = DropContext(inner);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is cancelled before the call, so an adapter that heeded it could fail; success
  // shows that it never reaches the inner source.
  cancel();
  auto t = src->Token(ctx);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccessToken, "from-inner");
  EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace agent::oauth2
