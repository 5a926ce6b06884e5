/*
 * Pins the exact text that numbers are written as and the exact errors for those that cannot be
 * written or read. EncodeFloat is run in both modes, with and without quotes; FormatFloatG is run
 * around the points where its layout changes; Number is read as an integer and as a float.
 * Messages are compared whole, so a change of wording in the code fails here.
 */
#include "engine/registry/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace engine::registry {
namespace {

// Canonical mode writes 1e15 out as 1000000000000000, where the general notation would give
// "1e+15". NaN and the infinities are refused in either mode, 2.5 only in canonical mode.
TEST(EncodeFloat, CanonicalModeWritesIntegersAndRefusesFractions) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double f;
    int bits;
    bool canonical, quoted;
    std::string want, want_err;
  } cases[] = {
      {3.0, 64, true, false, "3", ""},
      {-42.0, 32, true, false, "-42", ""},
      {1e15, 64, true, true, "\"1000000000000000\"", ""},
      {2.5, 64, true, false, "", "json: unsupported value: 2.5"},
      {2.5, 64, false, false, "2.5", ""},
      {2.5, 64, false, true, "\"2.5\"", ""},
      {std::nan(""), 64, false, false, "", "json: unsupported value: NaN"},
      {inf, 64, true, false, "", "json: unsupported value: +Inf"},
      {-inf, 32, false, false, "", "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto got = EncodeFloat(c.f, c.bits, c.canonical, c.quoted);
    // An empty want_err marks a row that must succeed.
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << c.f << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.f;
    } else {
      ASSERT_FALSE(got.ok()) << c.f;
      EXPECT_EQ(got.error().Message(), c.want_err);
      // Callers can tell this failure by its type as well as by its text.
      EXPECT_NE(base::As<UnsupportedValueError>(got.error()), nullptr);
    }
  }
}

// The rows sit on both sides of each switch to an exponent: 123456 has exponent 5 and stays fixed
// while 1234567 has 6, and 0.0001 has -4 and stays fixed while 0.00001 has -5. One third needs 8
// digits to read back as a float and 16 as a double.
TEST(FormatFloatG, WritesTheFewestDigitsThatReadBackInGeneralNotation) {
  struct Case {
    double f;
    int bits;
    std::string want;
  } cases[] = {
      {0, 64, "0"},
      {1, 64, "1"},
      {-0.5, 64, "-0.5"},
      {123456, 64, "123456"},
      {1234567, 64, "1.234567e+06"},
      {1e21, 64, "1e+21"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1e-7, 64, "1e-07"},
      {0.1, 64, "0.1"},
      {0.1, 32, "0.1"},
      {1.0 / 3, 32, "0.33333334"},
      {1.0 / 3, 64, "0.3333333333333333"},
      {1e100, 64, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.f, c.bits), c.want) << c.f << "/" << c.bits;
}

TEST(Number, KeepsItsTextAndReadsAsEitherKind) {
  Number n("12");
  EXPECT_EQ(n.String(), "12");
  EXPECT_EQ(n.Int64().value_or(0), 12);
  EXPECT_EQ(n.Float64().value_or(0), 12.0);

  EXPECT_EQ(Number("-1.5e3").Float64().value_or(0), -1500.0);
  auto frac = Number("1.5").Int64();
  ASSERT_FALSE(frac.ok());
  EXPECT_EQ(frac.error().Message(), "strconv.ParseInt: parsing \"1.5\": invalid syntax");
  // One above the int64 maximum: well formed, so the error is the range and not the syntax.
  auto big = Number("9223372036854775808").Int64();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(Number("+7").Int64().value_or(0), 7);
  EXPECT_FALSE(Number("+-7").Int64().ok());
  EXPECT_FALSE(Number("nan").Float64().ok());
  EXPECT_FALSE(Number("").Float64().ok());
  // Valid grammar, but too large for a double.
  auto huge = Number("1e400").Float64();
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

}  // namespace
}  // namespace engine::registry
