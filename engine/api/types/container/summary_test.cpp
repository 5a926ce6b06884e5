/*
 * Checks that container list entries keep their keys and values through decoding and encoding, and
 * how absent fields and an empty list are written.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/records_testing.h"

namespace engine::api::types::container {
namespace {

namespace json = base::json;
using record_tests::FirstDifference;
using record_tests::Parse;
using record_tests::ReadTestdata;
using record_tests::RoundTrip;

TEST(Summary, ListSurvivesDecodeAndEncodeWithEveryKey) {
  const std::string fixture = ReadTestdata("list.json");
  std::vector<Summary> list;
  const std::string again = RoundTrip(fixture, &list);
  // Compares parsed values key by key in both directions, so a lost or an added key fails with its
  // path, while key order does not matter.
  EXPECT_EQ(FirstDifference(Parse(fixture), Parse(again)), "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Ports->at(2).PublicPort, 0);
  EXPECT_EQ(list[0].HostConfig.NetworkMode, "bridge");
  EXPECT_TRUE(list[1].Ports->empty());
}

TEST(Summary, WithoutPortsEncodesPortsAsNull) {
  // T is named because without an out pointer it cannot be deduced. Absent Ports and
  // NetworkSettings must appear as null, whereas the other two keys must vanish.
  const std::string again = RoundTrip<Summary>(R"({"Id":"abc","Names":["/x"]})");
  EXPECT_NE(again.find(R"("Ports":null)"), std::string::npos) << again;
  EXPECT_EQ(again.find("SizeRw"), std::string::npos);
  EXPECT_EQ(again.find("ImageManifestDescriptor"), std::string::npos);
  EXPECT_NE(again.find(R"("NetworkSettings":null)"), std::string::npos) << again;
}

TEST(Summary, AnEmptyListIsAnEmptyArray) {
  auto text = json::Marshal(std::vector<Summary>{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[]");
}

}  // namespace
}  // namespace engine::api::types::container
