/*
 * Pins the text and JSON forms of the two per-device limit records, including the largest value
 * each number type holds and a number too big for it.
 */
#include "engine/api/types/blkiodev/blkiodev.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types::blkiodev {
namespace {

TEST(BlkioDevices, StringIsPathColonValue) {
  EXPECT_EQ((WeightDevice{"/dev/sda", 500}.String()), "/dev/sda:500");
  EXPECT_EQ((WeightDevice{"/dev/sdb", 65535}.String()), "/dev/sdb:65535");
  EXPECT_EQ((ThrottleDevice{"/dev/sda", 1048576}.String()), "/dev/sda:1048576");
  EXPECT_EQ((ThrottleDevice{"/dev/nvme0n1", UINT64_MAX}.String()), "/dev/nvme0n1:18446744073709551615");
  // Empty and zero values are printed too; neither side of the colon is dropped.
  EXPECT_EQ((ThrottleDevice{"", 0}.String()), ":0");
}

TEST(BlkioDevices, JsonUsesTheFieldNames) {
  auto w = base::json::Marshal(std::vector<WeightDevice>{{"/dev/sda", 500}});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, R"([{"Path":"/dev/sda","Weight":500}])");
  auto t = base::json::Marshal(ThrottleDevice{"/dev/sda", 1048576});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, R"({"Path":"/dev/sda","Rate":1048576})");

  // 70000 exceeds the 65535 a weight can hold, so decoding reports an error, yet the path read
  // before it is kept.
  WeightDevice back;
  EXPECT_TRUE(base::json::Unmarshal(R"({"Path":"/dev/sda","Weight":70000})", &back));  // beyond 16 bits
  EXPECT_EQ(back.Path, "/dev/sda");
}

}  // namespace
}  // namespace engine::api::types::blkiodev
