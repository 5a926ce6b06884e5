#include "engine/registry/blobs.h"

#include <gtest/gtest.h>

namespace engine::registry {
namespace {

TEST(ContentRangePattern, CapturesPositionsAndLength) {
  struct Case {
    std::string in;
    bool ok;
    std::string first, last, total;
  } cases[] = {
      {"bytes 0-1023/4096", true, "0", "1023", "4096"},
      {"bytes 5-9/*", true, "5", "9", "*"},
      {"bytes 5-9", false},
      {"bytes */4096", false},
      {"items 0-1/2", false},
  };
  for (const auto& c : cases) {
    std::smatch m;
    ASSERT_EQ(std::regex_match(c.in, m, ContentRangePattern()), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(m[1].str(), c.first);
    EXPECT_EQ(m[2].str(), c.last);
    EXPECT_EQ(m[3].str(), c.total);
  }
  EXPECT_EQ(ErrInvalidUUID().Message(), "invalid uuid");
}

}  // namespace
}  // namespace engine::registry
