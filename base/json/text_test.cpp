/*
 * Runs Compact and Indent over tables of input and exact expected text, with one rejected input
 * for each, and checks MarshalIndent and Valid directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/json/text.h"

namespace {

TEST(JsonTextTest, Compacts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The second case is a lone string whose inner spaces and escaped quote must come through
  // unchanged.
  const Case cases[] = {
      {" { \"a\" : [ 1 , \"x y\" , { } ] } \n", R"({"a":[1,"x y",{}]})"},
      {"\"  keep \\\" inner  \"", "\"  keep \\\" inner  \""},
      {"[\n\t1,\n\t2\n]", "[1,2]"},
  };
  for (const auto& c : cases) {
    auto r = base::json::Compact(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_FALSE(base::json::Compact("[1,").ok());
}

TEST(JsonTextTest, IndentsAsGo) {
  struct Case {
    const char* in;
    const char* prefix;
    const char* indent;
    const char* want;
  };
  // The first case puts the prefix on each line but the first, and the comma in "x, y" must not
  // break a line; the second drops leading space and keeps the final newline.
  const Case cases[] = {
      {R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x, y"}})", ">", "  ",
       "{\n>  \"a\": [\n>    1,\n>    2\n>  ],\n>  \"b\": {},\n>  \"c\": [],\n>  \"d\": {\n>    \"e\": \"x, y\"\n>  }\n>}"},
      {"  [1]\n", "", "\t", "[\n\t1\n]\n"},
      {"1", "", "  ", "1"},
      {"[]", "", "  ", "[]"},
  };
  for (const auto& c : cases) {
    auto r = base::json::Indent(c.in, c.prefix, c.indent);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_FALSE(base::json::Indent("{]", "", " ").ok());
}

TEST(JsonTextTest, MarshalIndentUsesTabsAndSortedKeys) {
  std::map<std::string, std::vector<int>> m{{"b", {1}}, {"a", {}}};
  auto r = base::json::MarshalIndent(m, "", "\t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n\t\"a\": [],\n\t\"b\": [\n\t\t1\n\t]\n}");
}

TEST(JsonTextTest, Valid) {
  EXPECT_TRUE(base::json::Valid(R"({"a":1})"));
  // A complete value followed by one more brace is not one value.
  EXPECT_FALSE(base::json::Valid(R"({"a":1}})"));
  EXPECT_FALSE(base::json::Valid(""));
}

}  // namespace
