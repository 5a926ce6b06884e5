/*
 * Pins the JSON text of both limit structs, including key order, and reads one of them back.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/units/ulimit.h"

namespace engine::units {
namespace {

TEST(UlimitJson, UsesTheFieldNames) {
  auto text = base::json::Marshal(Ulimit{"nofile", 2048, 1024});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"Name":"nofile","Hard":2048,"Soft":1024})");
  Ulimit back;
  // Unmarshal returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::json::Unmarshal(*text, &back));
  EXPECT_EQ(back, (Ulimit{"nofile", 2048, 1024}));
}

TEST(RlimitJson, LeavesOutZeroValues) {
  struct Case {
    Rlimit r;
    const char* want;
  };
  // Zeros are dropped field by field: {0, 5, 0} keeps only "hard", while all zeros leave an empty
  // object.
  const Case cases[] = {{{}, "{}"},
                        {{7, 2048, 1024}, R"({"type":7,"hard":2048,"soft":1024})"},
                        {{0, 5, 0}, R"({"hard":5})"}};
  for (const auto& c : cases) {
    auto text = base::json::Marshal(c.r);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
}

}  // namespace
}  // namespace engine::units
