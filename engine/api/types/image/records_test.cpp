/*
 * Pins the exact JSON text that the image records marshal to, and reads one inspect answer back.
 * Whole strings are compared, so key names, key order and the difference between a null, an empty
 * and a missing key all count. The order comes from each record's QV_JSON_RECORD list, so
 * reordering fields there breaks these tests even when the values are right.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/image/build.h"
#include "engine/api/types/image/inspect.h"
#include "engine/api/types/image/responses.h"
#include "engine/api/types/image/summary.h"

namespace engine::api::types::image {
namespace {

// A default Summary drops Descriptor, Manifests and VirtualSize, its three OmitEmpty fields, while
// its other empty lists and maps come out as null.
TEST(Summary, WritesEveryKeyButTheOmittedOnes) {
  EXPECT_EQ(*base::json::Marshal(Summary{}),
            R"({"Containers":0,"Created":0,"Id":"","Labels":null,"ParentId":"","RepoDigests":null,"RepoTags":null,)"
            R"("SharedSize":0,"Size":0})");
  // The agent's idle answer.
  EXPECT_EQ(*base::json::Marshal(std::vector<Summary>{}), "[]");

  // VirtualSize has to be non-zero to appear at all. The manifest sets AttestationData and leaves
  // ImageData unset, so the expected text shows one optional present and the other missing.
  Summary full{.ID = "sha256:x", .Descriptor = ocispec::Descriptor{.MediaType = "m", .Digest = "d", .Size = 1},
               .Manifests = {ManifestSummary{.ID = "m1", .Kind = "image",
                                             .AttestationData = AttestationProperties{.For = "sha256:y"}}},
               .VirtualSize = 5};
  EXPECT_EQ(*base::json::Marshal(full),
            R"({"Containers":0,"Created":0,"Id":"sha256:x","Labels":null,"ParentId":"",)"
            R"("Descriptor":{"mediaType":"m","digest":"d","size":1},)"
            R"("Manifests":[{"ID":"m1","Descriptor":{"mediaType":"","digest":"","size":0},"Available":false,)"
            R"("Size":{"Content":0,"Total":0},"Kind":"image","AttestationData":{"For":"sha256:y"}}],)"
            R"("RepoDigests":null,"RepoTags":null,"SharedSize":0,"Size":0,"VirtualSize":5})");
}

TEST(InspectResponse, ReadsAndWritesTheEnginesForm) {
  const std::string text =
      R"({"Id":"sha256:x","RepoTags":["a:b"],"RepoDigests":null,"Parent":"","Comment":"c",)"
      R"("Created":"2024-01-02T03:04:05Z","VelkorVersion":"27.0","Author":"me","Config":{"User":"u","Env":["A=1"],)"
      R"("Volumes":{"/data":{}},"Shell":["/bin/sh","-c"]},"Architecture":"arm64","Variant":"v8","Os":"linux","Size":9,)"
      R"("GraphDriver":{"Data":null,"Name":"overlay2"},"RootFS":{"Type":"layers"},)"
      R"("Metadata":{"LastTagTime":"0001-01-01T00:00:00Z"}})";
  InspectResponse r;
  ASSERT_FALSE(base::json::Unmarshal(text, &r));
  EXPECT_EQ(r.Variant, "v8");
  // ASSERT rather than EXPECT, because the next line dereferences Config.
  ASSERT_TRUE(r.Config.has_value());
  EXPECT_EQ(r.Config->Volumes.count("/data"), 1u);
  EXPECT_TRUE(r.Metadata.LastTagTime.IsZero());
  // The round trip is exact because the text keeps the record's key order and has no empty
  // OmitEmpty key; the null RepoDigests reads as an empty vector and is written as null again.
  EXPECT_EQ(*base::json::Marshal(r), text);

  // Absent configuration is null; the zero tag time is the engine's zero.
  EXPECT_EQ(*base::json::Marshal(InspectResponse{}),
            R"({"Id":"","RepoTags":null,"RepoDigests":null,"Parent":"","Comment":"","VelkorVersion":"","Author":"",)"
            R"("Config":null,"Architecture":"","Os":"","Size":0,"GraphDriver":{"Data":null,"Name":""},"RootFS":{},)"
            R"("Metadata":{"LastTagTime":"0001-01-01T00:00:00Z"}})");
}

TEST(SmallRecords, UseTheirWireKeys) {
  EXPECT_EQ(*base::json::Marshal(DeleteResponse{}), "{}");
  EXPECT_EQ(*base::json::Marshal(DeleteResponse{.Untagged = "a"}), R"({"Untagged":"a"})");
  // These keys are spelled out in the record, unlike those taken from the member names.
  EXPECT_EQ(*base::json::Marshal(SearchResult{.StarCount = 3, .Name = "n"}),
            R"({"star_count":3,"is_official":false,"name":"n","is_automated":false,"description":""})");
  EXPECT_EQ(*base::json::Marshal(HistoryResponseItem{.ID = "i"}),
            R"({"Comment":"","Created":0,"CreatedBy":"","Id":"i","Size":0,"Tags":null})");
  EXPECT_EQ(*base::json::Marshal(PruneReport{}), R"({"ImagesDeleted":null,"SpaceReclaimed":0})");
  EXPECT_EQ(*base::json::Marshal(ImageBuildOutput{.Type = "tar"}), R"({"Type":"tar","Attrs":null})");
}

}  // namespace
}  // namespace engine::api::types::image
