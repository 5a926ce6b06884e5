/*
 * Tests the scanner through Validate on whole texts, for exact error messages and for accepted
 * input, and through Scan and End on text fed in pieces. The last test is the one that shows state
 * being carried between calls and the end of a value being found when more text follows it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/errors.h"
#include "base/json/scanner.h"

namespace {

using base::json::Validate;

// Messages are compared in full, so a change of wording in the scanner breaks this test. Offsets
// are not compared.
TEST(JsonScannerTest, ReportsSyntaxErrorsAsGo) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The rows cover input that stops early, a wrong byte in the various states, and text after the
  // value. The last row has one bracket more than the limit of 1000; exactly 1000 would give
  // "unexpected end of JSON input" instead.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":"b)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"[\x01]", R"(invalid character '\x01' looking for beginning of value)"},
      {std::string(1001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto err = Validate(c.text);
    EXPECT_EQ(err.Message(), c.error) << c.text;
    EXPECT_NE(base::As<base::json::SyntaxError>(err), nullptr) << c.text;
  }
}

TEST(JsonScannerTest, AcceptsValidText) {
  // The string holding the lone byte 0xff passes because the scanner does not check UTF-8.
  const char* cases[] = {
      "0", "-0", "1.5e-3", "-12E+4", " true ", "null", "false", R"("\u00e9\"\\\/\b\f\n\r\t")",
      R"({"a":[1,{"b":null}],"c":{}})", "[]", "\t[ ]\r\n", "\"\xff\"",
  };
  for (const char* c : cases) EXPECT_FALSE(Validate(c)) << c;
}

TEST(JsonScannerTest, FindsTheEndOfOneValueFedInPieces) {
  struct Case {
    std::string text;
    // Leading space counts, so two spaces and "x" in quotes make 5.
    size_t end;  // bytes belonging to the first value
  };
  const Case cases[] = {
      {R"({"a":"}"} {"b":1})", 9},
      {"[1,[2]]3", 7},
      {"  \"x\"\"y\"", 5},
      {"true false", 4},
      {"12 13", 2},
      {"-1.5e3,", 6},
  };
  for (const auto& c : cases) {
    // One byte at a time: the state carries across pieces.
    base::json::Scanner s;
    // A number ends only when the next byte is seen, and that call adds 0: "12 13" gives 1 + 1 + 0
    // = 2. A bracket, a quote or the last letter of a word ends the value in its own call, which
    // adds 1.
    size_t used = 0;
    base::json::Scanner::Status st = base::json::Scanner::Status::kMore;
    for (size_t i = 0; i < c.text.size() && st == base::json::Scanner::Status::kMore; ++i) {
      auto p = s.Scan(c.text.data() + i, 1);
      used += p.used;
      st = p.status;
    }
    EXPECT_EQ(st, base::json::Scanner::Status::kDone) << c.text;
    EXPECT_EQ(used, c.end) << c.text;
  }
  base::json::Scanner s;
  // More digits could follow 42, so only End can settle that the number is whole.
  EXPECT_EQ(s.Scan("42").status, base::json::Scanner::Status::kMore);
  EXPECT_EQ(s.End(), base::json::Scanner::Status::kDone);
}

}  // namespace
