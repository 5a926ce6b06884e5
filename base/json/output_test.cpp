/*
 * Pins the writer's output down to the exact byte. The string escaper and the float formatter are
 * called directly with tables of inputs and expected texts. An Output is then driven token by
 * token to show where it puts commas and colons, and malformed numbers and raw text must leave an
 * error in it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json/codec.h"

namespace {

using base::json::AppendQuoted;
using base::json::FormatFloat;

TEST(JsonOutputTest, EscapesStringsAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"é € 😀", "\"é € 😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},          // cut sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-8 of a surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(&out, c.in, true);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string plain;
  AppendQuoted(&plain, "<&>", false);
  EXPECT_EQ(plain, R"("<&>")");
}

TEST(JsonOutputTest, FormatsFloatsAsGo) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  // A float row widens to double on its way into the table: 0.1f becomes about 0.10000000149. Only
  // bits = 32 lets the shortest form come out as 0.1 again.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {100, 64, "100"},
      {-1.5, 64, "-1.5"},
      {0.1, 64, "0.1"},
      {3.14, 64, "3.14"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.2345e21, 64, "1.2345e+21"},
      {1e100, 64, "1e+100"},
      {0.000001, 64, "0.000001"},
      {0.0000001, 64, "1e-7"},
      {-1.5e-7, 64, "-1.5e-7"},
      {1e-10, 64, "1e-10"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {0.1f, 32, "0.1"},
      {16777216.0f, 32, "16777216"},
      {1e21f, 32, "1e+21"},
      {1e-7f, 32, "1e-7"},
      {3.4028235e38f, 32, "3.4028235e+38"},
      {std::numeric_limits<double>::quiet_NaN(), 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 64, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.bits), c.want) << c.want;
}

TEST(JsonOutputTest, PlacesCommasAndColons) {
  base::json::Output out;
  out.BeginObject();
  out.Key("a");
  out.BeginArray();
  out.Int(1);
  // An empty list in second place needs a comma before it, none inside it, and one before the
  // value that follows it.
  out.BeginArray();
  out.EndArray();
  out.BeginObject();
  out.EndObject();
  out.String("x");
  out.EndArray();
  out.Key("b");
  out.Number("-1.5e3");
  out.Key("c");
  // The blank inside "a b" belongs to a string and stays; the blanks around the colon and the
  // final newline go.
  out.Raw("  {\"k\" : \"a b\"}\n");
  out.EndObject();
  EXPECT_FALSE(out.error());
  EXPECT_EQ(out.str(), R"({"a":[1,[],{},"x"],"b":-1.5e3,"c":{"k":"a b"}})");
}

TEST(JsonOutputTest, RejectsBadNumberAndRawText) {
  base::json::Output a;
  a.Number("01");
  EXPECT_EQ(a.error().Message(), R"(json: invalid number literal "01")");
  // A second Output is needed because the first failure is the one kept, so reusing a would still
  // report the bad number.
  base::json::Output b;
  b.Raw("[1,");
  EXPECT_EQ(b.error().Message(), "json: invalid raw value: unexpected end of JSON input");
}

}  // namespace
