/*
 * Checks encoding, the accessors and both parsers through the public interface. The parsing cases
 * form a table run through ParseQuery, and one mixed query at the end covers the lenient parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url/values.h"

namespace {

using base::url::ParseQuery;
using base::url::Values;

TEST(UrlValuesTest, EncodesWithSortedKeys) {
  Values v;
  v.Add("q", "puppies");
  v.Add("oe", "utf8");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=puppies");
  Values w;
  // The space becomes '+' and the '&' becomes %26, so the value cannot be read as a second pair.
  w.Add("b b", "x&y");
  w.Add("a", "2");
  w.Add("a", "1");  // values keep their order
  w.Add("c", "");
  EXPECT_EQ(w.Encode(), "a=2&a=1&b+b=x%26y&c=");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(UrlValuesTest, GetSetAddDel) {
  Values v;
  EXPECT_EQ(v.Get("x"), "");
  EXPECT_FALSE(v.Has("x"));
  v.Add("x", "1");
  v.Add("x", "2");
  EXPECT_EQ(v.Get("x"), "1");
  EXPECT_EQ(v.All("x"), (std::vector<std::string>{"1", "2"}));
  // Set must drop both earlier values, not just the first.
  v.Set("x", "3");
  EXPECT_EQ(v.All("x"), (std::vector<std::string>{"3"}));
  v.Del("x");
  EXPECT_FALSE(v.Has("x"));
  EXPECT_TRUE(v.All("x").empty());
}

TEST(UrlValuesTest, ParsesQueries) {
  struct Case {
    const char* in;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    // Null means the parse must succeed and match want; otherwise the message must match and want
    // is ignored.
    const char* error;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, nullptr},
      {"a", {{"a", {""}}}, nullptr},
      {"&&a=1&", {{"a", {"1"}}}, nullptr},
      {"a+b=c+d&e=%26", {{"a b", {"c d"}}, {"e", {"&"}}}, nullptr},
      {"a=b=c", {{"a", {"b=c"}}}, nullptr},
      {"", {}, nullptr},
      {"x=%zz", {}, R"(invalid URL escape "%zz")"},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    auto r = ParseQuery(c.in);
    if (c.error) {
      // ASSERT ends the test here, so error() is not read from a successful result.
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    Values want;
    for (const auto& [k, vs] : c.want)
      for (const auto& v : vs) want.Add(k, v);
    EXPECT_EQ(*r, want) << c.in;
  }
  // "x=%zz" fails to unescape and "b;c" holds a semicolon, so only the first and last pairs
  // remain.
  Values lenient = base::url::ParseQueryLenient("a=1&x=%zz&b;c&d=2");
  EXPECT_EQ(lenient.Encode(), "a=1&d=2");
}

}  // namespace
