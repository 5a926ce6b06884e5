/*
 * Checks that build cache records decode from and encode to the engine's JSON exactly, including
 * its odd key and its empty values.
 */
#include "engine/api/types/build/cache.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types::build {
namespace {

namespace json = base::json;

TEST(CacheRecord, ReadsParentsOnlyUnderTheKeyWithALeadingBlank) {
  CacheRecord withBlank;
  ASSERT_FALSE(json::Unmarshal(R"({"ID":"r1"," Parents":["p1","p2"]})", &withBlank));
  EXPECT_EQ(withBlank.Parents, (std::vector<std::string>{"p1", "p2"}));

  CacheRecord withoutBlank;
  // The plain key is ignored as unknown rather than rejected, so decoding succeeds with no
  // parents.
  ASSERT_FALSE(json::Unmarshal(R"({"ID":"r1","Parents":["p1"]})", &withoutBlank));
  EXPECT_TRUE(withoutBlank.Parents.empty());
}

TEST(CacheRecord, PassesThroughAsTheEngineWritesIt) {
  const std::string text =
      R"({"ID":"r1","Parent":"p0"," Parents":["p0"],"Type":"regular","Description":"mount / from exec",)"
      R"("InUse":true,"Shared":false,"Size":4096,"CreatedAt":"2024-05-06T07:08:09.123456789Z",)"
      R"("LastUsedAt":"2024-05-07T00:00:00+02:00","UsageCount":3})";
  CacheRecord r;
  ASSERT_FALSE(json::Unmarshal(text, &r));
  ASSERT_TRUE(r.LastUsedAt.has_value());
  auto again = json::Marshal(r);
  ASSERT_TRUE(again.ok());
  // Comparing whole texts pins key order, the nanoseconds of CreatedAt and the +02:00 offset of
  // LastUsedAt, which must not be turned into UTC.
  EXPECT_EQ(*again, text);
}

TEST(CacheRecord, AZeroRecordWritesTheZeroTimeAndANullLastUse) {
  auto text = json::Marshal(CacheRecord{});
  ASSERT_TRUE(text.ok());
  // Parent and " Parents" vanish when empty, whereas an absent last use is written as null.
  EXPECT_EQ(*text,
            R"({"ID":"","Type":"","Description":"","InUse":false,"Shared":false,"Size":0,)"
            R"("CreatedAt":"0001-01-01T00:00:00Z","LastUsedAt":null,"UsageCount":0})");
}

}  // namespace
}  // namespace engine::api::types::build
