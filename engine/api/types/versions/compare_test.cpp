/*
 * Pins the order that compare gives to version texts and checks that the named comparisons agree
 * with it, each from a table of cases.
 */
#include "engine/api/types/versions/compare.h"

#include <gtest/gtest.h>

namespace engine::api::types::versions {
namespace {

TEST(Compare, OrdersPartByPartAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts that aren't numbers count 0, so "v1.44" reads as 0.44 and the gap in "1..2" as 1.0.2. In
  // the last row the run of nines is too large and is held at 9223372036854775807, one above the
  // other side's 9223372036854775806, so the result is 1.
  const Case cases[] = {
      {"1.24", "1.24", 0},
      {"1.24", "1.24.0", 0},
      {"1.40.0", "1.40", 0},
      {"1.9", "1.10", -1},
      {"1.10", "1.9", 1},
      {"1.41", "1.42", -1},
      {"1.51", "1.22", 1},
      {"2", "1.99", 1},
      {"1.x", "1.0", 0},
      {"1.x", "1.1", -1},
      {"", "0", 0},
      {"", "1.0", -1},
      {"1.2.3", "1.2.4", -1},
      {"1.2.10", "1.2.9", 1},
      {"1..2", "1.0.2", 0},
      {"v1.44", "0.44", 0},
      {"1.-1", "1.0", -1},
      {"1.+2", "1.2", 0},
      {"1.99999999999999999999", "1.9223372036854775806", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must negate the result, which also puts the shorter text on either side.
    EXPECT_EQ(compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Compare, NamedComparisonsFollowCompare) {
  struct Case {
    const char* v;
    const char* other;
    bool lt, le, gt, ge, eq;
  };
  const Case cases[] = {
      {"1.21", "1.22", true, true, false, false, false},
      {"1.22", "1.22.0", false, true, false, true, true},
      {"1.51", "1.22", false, false, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LessThan(c.v, c.other), c.lt) << c.v << " " << c.other;
    EXPECT_EQ(LessThanOrEqualTo(c.v, c.other), c.le) << c.v << " " << c.other;
    EXPECT_EQ(GreaterThan(c.v, c.other), c.gt) << c.v << " " << c.other;
    EXPECT_EQ(GreaterThanOrEqualTo(c.v, c.other), c.ge) << c.v << " " << c.other;
    EXPECT_EQ(Equal(c.v, c.other), c.eq) << c.v << " " << c.other;
  }
}

}  // namespace
}  // namespace engine::api::types::versions
