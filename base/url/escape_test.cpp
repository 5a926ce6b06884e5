/*
 * Checks escaping and decoding against fixed strings for query components, path segments and
 * hosts. The first table runs both ways, decoding each expected text back to its input; the rest
 * covers malformed escapes and the stricter host rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/url/escape.h"

namespace {

using namespace base::url;

TEST(UrlEscapeTest, EscapesAsGo) {
  struct Case {
    std::string in;
    const char* query;
    const char* path;
  };
  // The two columns part on "+", which only the path keeps, and on the space, "+" in a query but
  // "%20" in a path. The long row adds a tab and a three-byte UTF-8 character.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"abc+def", "abc%2Bdef", "abc+def"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(*QueryUnescape(c.query), c.in) << c.in;
    EXPECT_EQ(*PathUnescape(c.path), c.in) << c.in;
  }
}

TEST(UrlEscapeTest, UnescapesAndReportsBadEscapes) {
  struct Case {
    const char* in;
    const char* want;   // nullptr: error
    const char* error;
  };
  // An error quotes at most three bytes, so "%zzzzz" is reported as "%zz". In "123%45%6" the good
  // escape before the bad one gives no partial result.
  const Case cases[] = {
      {"1%41%42%43", "1ABC", nullptr},
      {"%4a%6F", "Jo", nullptr},
      {"%", nullptr, R"(invalid URL escape "%")"},
      {"%a", nullptr, R"(invalid URL escape "%a")"},
      {"123%45%6", nullptr, R"(invalid URL escape "%6")"},
      {"%zzzzz", nullptr, R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto r = QueryUnescape(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(*QueryUnescape("a+b"), "a b");
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
}

TEST(UrlEscapeTest, HostRules) {
  EXPECT_EQ(Escape("[::1%en0]:80", Encoding::kHost), "[::1%25en0]:80");
  EXPECT_EQ(*Unescape("%C3%A9t%C3%A9", Encoding::kHost), "\xc3\xa9t\xc3\xa9");
  // 0x2F is ASCII, which a host may not carry escaped; the raw slash below fails with the other
  // message.
  EXPECT_EQ(Unescape("a%2Fb", Encoding::kHost).error().Message(), R"(invalid URL escape "%2F")");
  EXPECT_EQ(Unescape("a/b", Encoding::kHost).error().Message(), R"(invalid character "/" in host name)");
}

}  // namespace
