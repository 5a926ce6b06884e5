/*
 * Checks ParseContentRange with a table of accepted and refused values, then with headers holding
 * 50,000 digits. Both tests look at ok() before anything else, because a result holds either a
 * range or an error. The error text for upload ids is pinned along the way.
 */
#include "engine/registry/blobs.h"

#include <gtest/gtest.h>

namespace engine::registry {
namespace {

TEST(ContentRange, ReadsPositionsAndLength) {
  struct Case {
    std::string in;
    bool ok;
    int64_t first = 0, last = 0;
    std::optional<int64_t> length;
  } cases[] = {
      {"bytes 0-1023/4096", true, 0, 1023, 4096},
      {"bytes 5-9/*", true, 5, 9, std::nullopt},
      {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806, 9223372036854775807},
      {"bytes 5-9", false},
      {"bytes */4096", false},
      {"items 0-1/2", false},
      {"bytes 9-5/10", false},                    // ends before it starts
      {"bytes 0-10/10", false},                   // past the length
      {"bytes 0-9223372036854775808/*", false},   // past int64
      {"bytes 0-1/2 ", false},
  };
  for (const auto& c : cases) {
    auto r = ParseContentRange(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.first) << c.in;
    EXPECT_EQ(r->last, c.last) << c.in;
    EXPECT_EQ(r->length, c.length) << c.in;
  }
  EXPECT_EQ(ErrInvalidUUID().Message(), "invalid uuid");
}

// A registry's header of any length is refused without recursion.
TEST(ContentRange, FiftyThousandDigitsAreRefused) {
  const std::string digits(50000, '7');
  // The long number stands in turn as last position, first position and length, then as a length
  // with a stray "x" after it.
  for (const std::string& in : {"bytes 0-" + digits + "/*", "bytes " + digits + "-1/2", "bytes 0-1/" + digits,
                                "bytes 0-1/" + digits + "x"}) {
    auto r = ParseContentRange(in);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 can match only at the start, so this tests the prefix and allows more
    // text after it.
    EXPECT_EQ(r.error().Message().rfind("invalid Content-Range", 0), 0u);
  }
}

}  // namespace
}  // namespace engine::registry
