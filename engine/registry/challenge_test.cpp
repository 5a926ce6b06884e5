/*
 * Covers the challenge reader from the octet table up to whole headers. The tables of cases show
 * where scanning stops and what is kept by then, which callers depend on when a registry sends a
 * partly malformed value. The header test then shows that one bad value does not hide the good
 * ones around it.
 */
#include "engine/registry/challenge.h"

#include <gtest/gtest.h>

namespace engine::registry {
namespace {

using Params = std::map<std::string, std::string>;

// In `Bearer a=b,realm="open,c=d` the pair a=b is stored first; the quoted string never closes, so
// its value comes back empty and the loop ends before c=d is looked at. Names are lower-cased
// before they are stored, which is why A=2 replaces a=1.
TEST(ParseValueAndParams, ReadsTheSchemeAndParametersUpToTheFirstFault) {
  struct Case {
    std::string name, value, scheme;
    Params params;
  } cases[] = {
      {"bearer with quoted parameters", R"(Bearer realm="https://auth.example/token",service="registry.example")",
       "bearer", {{"realm", "https://auth.example/token"}, {"service", "registry.example"}}},
      {"names lower-cased, values kept", R"(BASIC Realm="My Realm")", "basic", {{"realm", "My Realm"}}},
      {"token values and spaces", "Bearer  realm=abc ,  scope=repo", "bearer", {{"realm", "abc"}, {"scope", "repo"}}},
      {"scheme alone", "Basic", "basic", {}},
      {"second challenge stops parsing", R"(Basic realm="a", Bearer realm="b")", "basic", {{"realm", "a"}}},
      {"escaped quote kept", R"(Bearer realm="say \"hi\"",x=y)", "bearer", {{"realm", R"(say "hi")"}, {"x", "y"}}},
      {"escape of any character", R"(Bearer realm="a\bc")", "bearer", {{"realm", "abc"}}},
      {"unterminated quote drops it and the rest", R"(Bearer a=b,realm="open,c=d)", "bearer", {{"a", "b"}}},
      {"empty quoted value drops it and the rest", R"(Bearer a=b,realm="",c=d)", "bearer", {{"a", "b"}}},
      {"key without equals", "Bearer a=b,c", "bearer", {{"a", "b"}}},
      {"later key replaces earlier", "Bearer a=1,A=2", "bearer", {{"a", "2"}}},
      {"leading space has no scheme", " Bearer realm=x", "", {}},
      {"empty", "", "", {}},
  };
  for (const auto& c : cases) {
    auto [scheme, params] = parseValueAndParams(c.value);
    EXPECT_EQ(scheme, c.scheme) << c.name;
    EXPECT_EQ(params, c.params) << c.name;
  }
}

// An input starting with "=" gives an empty value and an untouched rest, while an unterminated
// string gives up the rest too.
TEST(ExpectTokenOrQuoted, ReturnsTheValueAndTheRest) {
  struct Case {
    std::string in, value, rest;
  } cases[] = {
      {"abc,def", "abc", ",def"},
      {R"("a b",c)", "a b", ",c"},
      {R"("a\"b"x)", "a\"b", "x"},
      {R"("a\)", "", ""},
      {R"("abc)", "", ""},
      {"", "", ""},
      {"=x", "", "=x"},
  };
  for (const auto& c : cases) {
    auto [value, rest] = expectTokenOrQuoted(c.in);
    EXPECT_EQ(value, c.value) << c.in;
    EXPECT_EQ(std::string(rest), c.rest) << c.in;
  }
}

TEST(ParseAuthHeader, KeepsEveryValueWithAScheme) {
  base::http::Header h;
  // The three spellings of the name must be gathered as one header. " broken" starts with a space,
  // so it has no scheme and is skipped, leaving two challenges in the order they were added.
  h.Add("www-authenticate", R"(Bearer realm="https://auth.example/token")");
  h.Add("WWW-Authenticate", " broken");
  h.Add("Www-Authenticate", "Basic realm=registry");
  auto got = parseAuthHeader(h);
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Challenge{"bearer", {{"realm", "https://auth.example/token"}}}));
  EXPECT_EQ(got[1], (Challenge{"basic", {{"realm", "registry"}}}));
  EXPECT_TRUE(parseAuthHeader(base::http::Header()).empty());
}

TEST(OctetTypes, MarkTokensAndSpaces) {
  const unsigned char* t = octetTypes();
  // Comparing the whole entry, not one bit, also proves that no token character is marked as a
  // space.
  for (char c : std::string("aZ09!#$%&'*+-.^_`|~")) EXPECT_EQ(t[static_cast<unsigned char>(c)], isToken) << c;
  for (char c : std::string("\"(),/:;<=>?@[]\\{}")) EXPECT_EQ(t[static_cast<unsigned char>(c)], 0) << c;
  for (char c : std::string(" \t\r\n")) EXPECT_EQ(t[static_cast<unsigned char>(c)], isSpace) << int(c);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[127], 0);
  // Octets above 127 belong to neither class.
  EXPECT_EQ(t[200], 0);
  EXPECT_EQ(defaultPorts().at("https"), "443");
  EXPECT_EQ(defaultPorts().at("http"), "80");
}

}  // namespace
}  // namespace engine::registry
