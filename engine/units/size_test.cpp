/*
 * Pins the exact text of size formatting: where units change, how precision rounds, and what
 * happens beyond the largest unit or with negative and non-finite input.
 */
#include "engine/units/size.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace engine::units {
namespace {

TEST(HumanSizeWithPrecision, StepsThroughDecimalUnits) {
  struct Case {
    double size;
    int precision;
    const char* want;
  };
  // 999999 becomes 999.999, which is below 1000, so the unit stays kB although four digits round
  // it to 1000. 1e28 is 10000YB, five integer digits at precision 4, so it turns to exponent form.
  // Negative sizes never reach 1000 and stay in B.
  const Case cases[] = {
      {0, 4, "0B"},
      {999, 4, "999B"},
      {1000, 4, "1kB"},
      {1024, 4, "1.024kB"},
      {1500, 4, "1.5kB"},
      {999999, 4, "1000kB"},  // rounding happens after the unit is chosen
      {123456789, 4, "123.5MB"},
      {1e9, 4, "1GB"},
      {1e12, 4, "1TB"},
      {1e15, 4, "1PB"},
      {1e18, 4, "1EB"},
      {1e21, 4, "1ZB"},
      {1e24, 4, "1YB"},
      {1e27, 4, "1000YB"},
      {1e28, 4, "1e+04YB"},
      {123456789, 2, "1.2e+02MB"},
      {123456789, 6, "123.457MB"},
      {-1500, 4, "-1500B"},
      {0.5, 4, "0.5B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanSizeWithPrecision(c.size, c.precision), c.want) << c.size << " / " << c.precision;
  }
}

// NaN fails the >= 1000 comparison and keeps B; infinity survives each division and runs on to YB.
TEST(HumanSizeWithPrecision, SpecialValuesKeepTheirNames) {
  EXPECT_EQ(HumanSizeWithPrecision(std::numeric_limits<double>::quiet_NaN(), 4), "NaNB");
  EXPECT_EQ(HumanSizeWithPrecision(std::numeric_limits<double>::infinity(), 4), "+InfYB");
}

TEST(HumanSize, UsesFourSignificantDigits) {
  EXPECT_EQ(HumanSize(123456789), "123.5MB");
  EXPECT_EQ(HumanSize(2048), "2.048kB");
  EXPECT_EQ(HumanSize(5), "5B");
}

}  // namespace
}  // namespace engine::units
