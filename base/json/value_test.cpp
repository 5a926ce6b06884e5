/*
 * Takes Value through decoding, building, comparing and encoding, alone, as a record field and
 * converted to and from nlohmann::json. Encoded output is compared as exact text, so the tests
 * also fix key order, number spelling and escaping.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"
#include "base/json/nlohmann.h"

namespace valuetest {

struct Config {
  std::string Name;
  base::json::Value Extra;
  nlohmann::json Doc;
};
QV_JSON_RECORD(Config, QV_FIELD(Name), QV_FIELD(Extra, OmitEmpty), QV_FIELD(Doc, OmitEmpty));

}  // namespace valuetest

namespace {

using base::json::Value;

TEST(JsonValueTest, ReadsAnyJsonAndWritesItBackWithSortedKeys) {
  // The two large integers are the limits of uint64_t and int64_t, and a pass through double would
  // change the first. 1e400 exceeds double and comes back only because the literal is kept.
  const char* text = R"({"z":[1,-2.5,1e400,"s",true,null,{}],"a":{"big":18446744073709551615,"neg":-9223372036854775808}})";
  Value v;
  ASSERT_FALSE(base::json::Unmarshal(text, &v));
  ASSERT_TRUE(v.IsObject());
  const Value* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Find("big")->AsUint64(), UINT64_MAX);
  EXPECT_EQ(a->Find("neg")->AsInt64(), INT64_MIN);
  EXPECT_EQ(v.Find("z")->size(), 7u);
  EXPECT_EQ(v.Find("z")->AsArray()[1].AsDouble(), -2.5);
  EXPECT_EQ(v.Find("missing"), nullptr);
  auto out = base::json::Marshal(v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"a":{"big":18446744073709551615,"neg":-9223372036854775808},"z":[1,-2.5,1e400,"s",true,null,{}]})");
}

TEST(JsonValueTest, BuildsAndCompares) {
  Value v;
  v["name"] = "web";
  v["ports"].MutableArray().push_back(80);
  v["ratio"] = 0.25;
  v["on"] = true;
  EXPECT_EQ(*base::json::Marshal(v), R"({"name":"web","on":true,"ports":[80],"ratio":0.25})");
  // 1.0 and 1e2 fail the whole-text integer parse and reach 1 and 100 through double.
  EXPECT_EQ(Value::Number("1.0"), Value(1));
  EXPECT_EQ(Value::Number("1e2"), Value(100));
  EXPECT_FALSE(Value("1") == Value(1));
  // A non-finite double can be held as text but has no JSON form, so Marshal fails.
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).NumberLiteral(), "NaN");
  EXPECT_FALSE(base::json::Marshal(Value(std::numeric_limits<double>::infinity())).ok());
}

TEST(JsonValueTest, DeepNestingWithinTheLimitRoundTrips) {
  std::string text = std::string(1000, '[') + std::string(1000, ']');
  Value v;
  ASSERT_FALSE(base::json::Unmarshal(text, &v));
  auto out = base::json::Marshal(v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, text);
}

TEST(JsonValueTest, FieldsOfValueAndNlohmannTypes) {
  valuetest::Config c;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Name":"n","Extra":{"k":[1,2]},"Doc":{"x":{"y":12345678901234567890}}})", &c));
  EXPECT_EQ(c.Extra.Find("k")->size(), 2u);
  // This number is above INT64_MAX and has more digits than a double holds, so it must have stayed
  // an unsigned integer.
  EXPECT_EQ(c.Doc["x"]["y"].get<uint64_t>(), 12345678901234567890ull);
  c.Doc["x"]["w"] = "<b>";
  EXPECT_EQ(*base::json::Marshal(c),
            R"({"Name":"n","Extra":{"k":[1,2]},"Doc":{"x":{"w":"\u003cb\u003e","y":12345678901234567890}}})");
  // A null Value and a default Doc both count as empty, so OmitEmpty drops them and Name alone
  // remains.
  EXPECT_EQ(*base::json::Marshal(valuetest::Config{}), R"({"Name":""})");
}

TEST(JsonValueTest, ConvertsToAndFromNlohmann) {
  Value v;
  ASSERT_FALSE(base::json::Unmarshal(R"({"a":[1,-1,2.5,"s",false,null],"b":{}})", &v));
  nlohmann::json j = base::json::ToNlohmann(v);
  EXPECT_EQ(j.dump(), R"({"a":[1,-1,2.5,"s",false,null],"b":{}})");
  EXPECT_EQ(base::json::FromNlohmann(j), v);
}

}  // namespace
