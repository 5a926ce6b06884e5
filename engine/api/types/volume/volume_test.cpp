/*
 * Sends volumes through Unmarshal and Marshal to check the JSON they are read from and written as.
 * One test takes a filled-in cluster volume both ways and compares parsed values; the other writes
 * default-built records and compares exact text, so it also fixes the order of keys.
 */
#include "engine/api/types/volume/volume.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types::volume {
namespace {

namespace json = base::json;

json::Value Parse(std::string_view text) {
  json::Value v;
  auto err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

TEST(Volume, AClusterVolumePassesThroughWithItsVersionAndTimesAtItsOwnLevel) {
  // Labels is {} and Options is null: both are optional maps, and each form must come back as it
  // was sent. LimitBytes is 0 yet must be kept, as CapacityRange writes both of its fields.
  const std::string text =
      R"({"ClusterVolume":{"ID":"cv1","Version":{"Index":12},"CreatedAt":"2024-01-02T03:04:05.5Z",)"
      R"("UpdatedAt":"2024-01-02T03:04:06Z","Spec":{"Group":"db","AccessMode":{"Scope":"single",)"
      R"("Sharing":"none","MountVolume":{"FsType":"ext4"}},"AccessibilityRequirements":{"Requisite":[)"
      R"({"Segments":{"zone":"a"}}]},"CapacityRange":{"RequiredBytes":1024,"LimitBytes":0},)"
      R"("Secrets":[{"Key":"k","Secret":"s1"}],"Availability":"active"},"PublishStatus":[{"NodeID":"n1",)"
      R"("State":"published","PublishContext":{"path":"/dev/x"}}],"Info":{"CapacityBytes":1024,)"
      R"("VolumeID":"plugin-1"}},"CreatedAt":"2024-01-02T03:04:05Z","Driver":"csi","Labels":{},)"
      R"("Mountpoint":"","Name":"db","Options":null,"Scope":"global","Status":{"hello":["world",1]},)"
      R"("UsageData":{"RefCount":-1,"Size":-1}})";
  Volume v;
  ASSERT_FALSE(json::Unmarshal(text, &v));
  ASSERT_TRUE(v.ClusterVolume.has_value());
  // Version comes from Meta, the base of ClusterVolume, so its key has to stand beside ID and not
  // under a Meta key.
  EXPECT_EQ(v.ClusterVolume->Version.Index, 12u);
  EXPECT_EQ(v.ClusterVolume->Spec.Secrets.at(0).Secret, "s1");
  auto again = json::Marshal(v);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Parse(*again), Parse(text)) << *again;
}

TEST(Volume, LeavesOutWhatIsMarkedSoAndWritesTheRest) {
  struct Case {
    std::string name, want;
    // A failed Marshal becomes empty text, which matches none of the wanted texts and so fails its
    // row.
    std::string got;
  } cases[] = {
      {"volume", R"({"Driver":"","Labels":null,"Mountpoint":"","Name":"","Options":null,"Scope":""})",
       json::Marshal(Volume{}).value_or("")},
      {"create options", "{}", json::Marshal(CreateOptions{}).value_or("")},
      {"list", R"({"Volumes":null,"Warnings":null})", json::Marshal(ListResponse{}).value_or("")},
      {"prune report", R"({"VolumesDeleted":null,"SpaceReclaimed":0})", json::Marshal(PruneReport{}).value_or("")},
      {"update", "{}", json::Marshal(UpdateOptions{}).value_or("")},
      {"empty spec", "{}", json::Marshal(ClusterVolumeSpec{}).value_or("")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace engine::api::types::volume
