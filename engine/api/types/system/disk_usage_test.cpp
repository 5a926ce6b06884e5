/*
 * Sends a full disk usage answer through decode and encode, and checks what a default one writes.
 * The full answer holds one object of each kind, so the records of images, containers, volumes and
 * build cache are exercised together.
 */
#include "engine/api/types/system/disk_usage.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types::system {
namespace {

namespace json = base::json;

TEST(DiskUsage, PassesThroughEveryKindOfObject) {
  // Mixes null, [] and {} on purpose of comparison, since each must survive. The line with "Exited
  // (0)" uses the delimiter J because its )" would end a plain raw string.
  const std::string text =
      R"({"LayersSize":1092588,"Images":[{"Containers":1,"Created":1700000000,"Id":"sha256:i1","Labels":null,)"
      R"("ParentId":"","RepoDigests":["app@sha256:d1"],"RepoTags":["app:1"],"SharedSize":-1,"Size":1092588}],)"
      R"("Containers":[{"Id":"c1","Names":["/web"],"Image":"app:1","ImageID":"sha256:i1","Command":"run",)"
      R"J("Created":1700000001,"Ports":[],"SizeRw":12,"Labels":{},"State":"exited","Status":"Exited (0)",)J"
      R"("HostConfig":{"NetworkMode":"bridge"},"NetworkSettings":{"Networks":{}},"Mounts":[]}],)"
      R"("Volumes":[{"CreatedAt":"2024-01-02T03:04:05Z","Driver":"local","Labels":null,)"
      R"("Mountpoint":"/var/lib/velkor/volumes/v1/_data","Name":"v1","Options":null,"Scope":"local",)"
      R"("UsageData":{"RefCount":0,"Size":0}}],)"
      R"("BuildCache":[{"ID":"b1","Type":"regular","Description":"pulled","InUse":false,"Shared":true,)"
      R"("Size":51,"CreatedAt":"2024-01-02T03:04:05Z","LastUsedAt":null,"UsageCount":0}],"BuilderSize":51})";
  DiskUsage du;
  ASSERT_FALSE(json::Unmarshal(text, &du));
  EXPECT_EQ(du.Images->at(0).RepoTags, (std::vector<std::string>{"app:1"}));
  EXPECT_EQ(du.Containers->at(0).ID, "c1");
  EXPECT_EQ(du.Volumes->at(0).Name, "v1");
  EXPECT_TRUE(du.BuildCache->at(0).Shared);
  // Both texts are parsed to generic values before comparing, so key order does not matter but a
  // lost key or a null turned into [] does.
  json::Value want, got;
  ASSERT_FALSE(json::Unmarshal(text, &want));
  auto again = json::Marshal(du);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_FALSE(json::Unmarshal(*again, &got));
  EXPECT_EQ(got, want) << *again;
}

TEST(DiskUsage, AnEmptyAnswerWritesNullListsAndNoBuilderSize) {
  auto text = json::Marshal(DiskUsage{});
  ASSERT_TRUE(text.ok());
  // LayersSize is written even at 0, while BuilderSize is left out at 0.
  EXPECT_EQ(*text, R"({"LayersSize":0,"Images":null,"Containers":null,"Volumes":null,"BuildCache":null})");
}

}  // namespace
}  // namespace engine::api::types::system
