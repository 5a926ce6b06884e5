/*
 * Checks a range of the client's image calls against a fake engine: load, save, tag, remove, list,
 * inspect, history, search and prune. A test installs an answer for a route, makes the call, then
 * compares the recorded request and the decoded result; a later Reply for the same route takes
 * over from the earlier one. Loops over cases clear the record first where they expect exactly one
 * request. Where a test wants to show that the client refused by itself, it checks that the record
 * is empty.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/api/types/image/inspect.h"
#include "engine/api/types/image/options.h"
#include "engine/api/types/image/responses.h"
#include "engine/api/types/image/summary.h"
#include "engine/client/client.h"
#include "engine/client/image_fixture_test.h"

namespace engine::client {
namespace {

namespace image = api::types::image;
namespace ocispec = api::types::ocispec;
using Query = std::map<std::string, std::vector<std::string>>;

// Sixty-four hex digits, so the text has the shape of a full image ID and not just of a name.
const std::string kID = std::string(64, 'b');
// kArm has a variant and kAmd has none; the JSON texts below show that an unset variant is left
// out, not sent empty.
const ocispec::Platform kArm{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};
const ocispec::Platform kAmd{.Architecture = "amd64", .OS = "linux"};
// Must match the client's encoding byte for byte, key order included, as the tests compare query
// values as strings.
const std::string kArmJSON = R"({"architecture":"arm64","os":"linux","variant":"v8"})";
const std::string kAmdJSON = R"({"architecture":"amd64","os":"linux"})";

class ImageLocalTest : public ImageTest {};
INSTANTIATE_TEST_SUITE_P(Listeners, ImageLocalTest, ::testing::Values(true, false), ListenerName);

// Covers the body, the content type and the query of a load. The third row passes arm64, amd64,
// arm64 and expects two entries, so repeats are dropped and the first position is kept.
TEST_P(ImageLocalTest, LoadSendsTheArchiveQuietFlagAndDistinctPlatforms) {
  srv->Reply("POST", "/images/load", engineserver::JSON(200, R"({"stream":"Loaded image: nginx:latest\n"})"));
  struct Case {
    std::string name;
    std::vector<ImageLoadOption> opts;
    Query want;
  } cases[] = {
      {"no options", {}, {{"quiet", {"0"}}}},
      {"quiet", {ImageLoadWithQuiet(true)}, {{"quiet", {"1"}}}},
      {"platforms once each, in order", {ImageLoadWithPlatforms({kArm, kAmd, kArm})},
       {{"quiet", {"0"}}, {"platform", {kArmJSON, kAmdJSON}}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    // Only fails on a second request to the route, so the previous row's request has to go.
    srv->ClearRequests();
    auto r = cli->ImageLoad(base::Background(), base::http::StringBody("archive"), c.opts);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r->JSON) << c.name;
    EXPECT_EQ(*base::ReadAll(*r->Body), "{\"stream\":\"Loaded image: nginx:latest\\n\"}");
    EXPECT_FALSE(r->Body->Close());
    auto req = Only("/images/load");
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(ImageQuery(req.query), c.want) << c.name;
    EXPECT_EQ(req.header.Get("Content-Type"), "application/x-tar");
    EXPECT_EQ(req.body, "archive");
  }
}

// A charset parameter after the type is enough to make JSON false, although the body is still
// JSON.
TEST_P(ImageLocalTest, LoadTellsAJSONStreamOnlyByTheExactType) {
  struct Case {
    engineserver::Answer answer;
    bool json;
  } cases[] = {
      {engineserver::JSON(200, "{}"), true},
      {engineserver::Text(200, "Loaded image: x\n"), false},
      {[] {
         auto a = engineserver::JSON(200, "{}");
         a.header.Set("Content-Type", "application/json; charset=utf-8");
         return a;
       }(),
       false},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    srv->Reply("POST", "/images/load", c.answer);
    auto r = cli->ImageLoad(base::Background(), base::http::StringBody(""));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->JSON, c.json) << c.answer.header.Get("Content-Type");
    EXPECT_FALSE(r->Body->Close());
  }
}

// Three refusals share one check at the end: the record stays empty, so neither the version gates
// nor the repeated option let a request out.
TEST_P(ImageLocalTest, LoadAndSaveGateTheirPlatformsAndStopAtAFailingOption) {
  auto old = At("1.47");
  auto load = old->ImageLoad(base::Background(), base::http::StringBody(""), {ImageLoadWithPlatforms({kArm})});
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().Message(), "\"platform\" requires API version 1.48, but the Velkor daemon API version is 1.47");
  auto save = old->ImageSave(base::Background(), {"nginx"}, {ImageSaveWithPlatforms({kArm})});
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error().Message(), "\"platform\" requires API version 1.48, but the Velkor daemon API version is 1.47");

  // The second platforms option fails because the first has already filled the list, even though
  // it names a different platform. The message shows the platform in slash form, not as JSON.
  auto twice = NewClient()->ImageLoad(base::Background(), base::http::StringBody(""),
                                      {ImageLoadWithPlatforms({kArm}), ImageLoadWithPlatforms({kAmd})});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "platforms already set to [linux/arm64/v8]");
  EXPECT_TRUE(srv->Requests().empty());
}

// Names are sent as given: tagged, full ID and bare, with no default tag added. The platform given
// twice goes out once.
TEST_P(ImageLocalTest, SaveAsksForEveryNameInOrderAndReturnsTheArchive) {
  srv->Reply("GET", "/images/get", engineserver::Text(200, "tar archive"));
  auto r = NewClient()->ImageSave(base::Background(), {"nginx:1.27", kID, "busybox"},
                                  {ImageSaveWithPlatforms({kAmd, kAmd})});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*base::ReadAll(**r), "tar archive");
  EXPECT_FALSE((*r)->Close());
  auto req = Only("/images/get");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(ImageQuery(req.query), (Query{{"names", {"nginx:1.27", kID, "busybox"}}, {"platform", {kAmdJSON}}}));
}

// The source goes into the path untouched, while the target is normalised: "team/web" gains the
// default domain and the tag latest, and "web" also gains "library/". In
// "registry.example:5000/web:v3" the first colon belongs to the port, so the tag is v3.
TEST_P(ImageLocalTest, TagNamesTheSourceAsGivenAndTheTargetInFull) {
  srv->Reply("POST", "/images/{name:.*}/tag", engineserver::Status(201));
  struct Case {
    std::string source, target, wantPath;
    Query want;
  } cases[] = {
      {"nginx", "team/web", "/v1.51/images/nginx/tag", {{"repo", {"velkor.io/team/web"}}, {"tag", {"latest"}}}},
      {kID, "registry.example:5000/web:v3", "/v1.51/images/" + kID + "/tag",
       {{"repo", {"registry.example:5000/web"}}, {"tag", {"v3"}}}},
      {"sha256:" + kID, "web:v1", "/v1.51/images/sha256:" + kID + "/tag",
       {{"repo", {"velkor.io/library/web"}}, {"tag", {"v1"}}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    srv->ClearRequests();
    EXPECT_FALSE(cli->ImageTag(base::Background(), c.source, c.target)) << c.source;
    auto got = srv->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, c.wantPath);
    EXPECT_EQ(ImageQuery(got[0].query), c.want) << c.source;
  }
}

// Both arguments are checked before sending. "Bad Source" fails in its normalised form, which is
// why the message mentions library/; "web:" has a colon with no tag behind it; a digest target
// gets a refusal of its own.
TEST_P(ImageLocalTest, TagRefusesBadReferencesAndDigestTargetsBeforeAnyRequest) {
  struct Case {
    std::string source, target, want;
  } cases[] = {
      {"Bad Source", "web",
       "Error parsing reference: \"Bad Source\" is not a valid repository/tag: invalid reference format: repository "
       "name (library/Bad Source) must be lowercase"},
      {"nginx", "web:",
       "Error parsing reference: \"web:\" is not a valid repository/tag: invalid reference format"},
      {"nginx", "web@sha256:" + kID, "refusing to create a tag with a digest reference"},
  };
  auto cli = NewClient();
  for (const auto& c : cases) EXPECT_EQ(cli->ImageTag(base::Background(), c.source, c.target).Message(), c.want);
  EXPECT_TRUE(srv->Requests().empty());

  // From here the references are good, so the request goes out and the 404 must map to the
  // not-found kind.
  srv->Reply("POST", "/images/{name:.*}/tag", engineserver::ErrorJSON(404, "No such image: nginx"));
  base::Error err = cli->ImageTag(base::Background(), "nginx", "web");
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
}

// noprune is the inverse of PruneChildren: it is sent when the flag is false and left out when
// true. Platforms go under the key platforms here, not platform as in load and save, with repeats
// dropped.
TEST_P(ImageLocalTest, RemoveSendsForceNopruneAndPlatformsAndDecodesWhatWentAway) {
  srv->Reply("DELETE", "/images/{id}",
             engineserver::JSON(200, R"([{"Untagged":"nginx:latest"},{"Deleted":"sha256:)" + kID + R"("}])"));
  struct Case {
    std::string name;
    image::RemoveOptions opts;
    Query want;
  } cases[] = {
      {"defaults keep children", {}, {{"noprune", {"1"}}}},
      {"prune children, force", {.Force = true, .PruneChildren = true}, {{"force", {"1"}}}},
      {"platforms", {.Platforms = {kAmd, kArm, kAmd}, .PruneChildren = true}, {{"platforms", {kAmdJSON, kArmJSON}}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    srv->ClearRequests();
    // The blanks around nginx must not reach the path, as the route check below shows.
    auto [deleted, err] = cli->ImageRemove(base::Background(), " nginx ", c.opts);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(deleted, (std::vector<image::DeleteResponse>{{.Untagged = "nginx:latest"}, {.Deleted = "sha256:" + kID}}));
    auto req = Only("/images/nginx");
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(ImageQuery(req.query), c.want) << c.name;
  }
  srv->ClearRequests();
  auto [none, err] = cli->ImageRemove(base::Background(), "  ", {});
  EXPECT_EQ(err.Message(), "invalid image name or ID: value is empty");
  EXPECT_TRUE(IsInvalidParameter(err));
  auto [dots, derr] = cli->ImageRemove(base::Background(), "../containers/x", {});
  EXPECT_TRUE(IsInvalidParameter(derr)) << derr.Message();
  EXPECT_TRUE(srv->Requests().empty());

  srv->Reply("DELETE", "/images/{id}", engineserver::ErrorJSON(409, "image is being used by a container"));
  auto [busy, berr] = cli->ImageRemove(base::Background(), "nginx", {});
  EXPECT_TRUE(IsConflict(berr)) << berr.Message();
  EXPECT_TRUE(busy.empty());
}

// Options newer than the API version are dropped without an error, in contrast to the gates
// elsewhere. shared-size appears from 1.42 and manifests from 1.47, with 1.41 and 1.46 as the
// versions just below. ContainerCount is set too but adds no key in any row.
TEST_P(ImageLocalTest, ListLeavesOutWhatTheVersionLacks) {
  srv->Reply("GET", "/images/json", engineserver::JSON(200, "[]"));
  image::ListOptions everything{.All = true, .SharedSize = true, .ContainerCount = true, .Manifests = true};
  struct Case {
    std::string version;
    Query want;
  } cases[] = {
      {"1.41", {{"all", {"1"}}}},
      {"1.42", {{"all", {"1"}}, {"shared-size", {"1"}}}},
      {"1.46", {{"all", {"1"}}, {"shared-size", {"1"}}}},
      {"1.47", {{"all", {"1"}}, {"shared-size", {"1"}}, {"manifests", {"1"}}}},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [images, err] = At(c.version)->ImageList(base::Background(), everything);
    ASSERT_FALSE(err) << c.version << ": " << err.Message();
    auto req = Only("/images/json");
    EXPECT_EQ(req.path, "/v" + c.version + "/images/json");
    EXPECT_EQ(ImageQuery(req.query), c.want) << c.version;
  }
}

// Before 1.25 a single reference travels as filter. The client removes references from its own
// clone, so the caller's filters must equal the copy taken before the call.
TEST_P(ImageLocalTest, ListBefore125SendsOneReferenceAsFilterAndKeepsTheCallersFilters) {
  srv->Reply("GET", "/images/json", engineserver::JSON(200, "[]"));
  image::ListOptions opts;
  opts.Filters.Add("reference", "nginx");
  opts.Filters.Add("reference", "busybox");
  const auto before = opts.Filters;

  auto [images, err] = At("1.24")->ImageList(base::Background(), opts);
  ASSERT_FALSE(err) << err.Message();
  auto q = ImageQuery(Only("/images/json").query);
  ASSERT_EQ(q.count("filter"), 1u);
  // Which of the two references is picked depends on the filter set's order, so either is
  // accepted.
  EXPECT_TRUE(q["filter"] == std::vector<std::string>{"nginx"} || q["filter"] == std::vector<std::string>{"busybox"});
  // With both references removed nothing is left to encode, so filters is absent and not an empty
  // object.
  EXPECT_EQ(q.count("filters"), 0u);
  EXPECT_EQ(opts.Filters, before);

  // Other filters stay; below 1.22 in the old list form.
  opts.Filters.Add("dangling", "true");
  // The rows show three encodings: the map of true values at 1.24, the list form at 1.21, and at
  // 1.25 the references back inside filters with filter gone.
  struct Case {
    std::string version;
    Query want;
  } cases[] = {
      {"1.24", {{"filter", {"busybox"}}, {"filters", {R"({"dangling":{"true":true}})"}}}},
      {"1.21", {{"filter", {"busybox"}}, {"filters", {R"({"dangling":["true"]})"}}}},
      {"1.25", {{"filters", {R"({"dangling":{"true":true},"reference":{"busybox":true,"nginx":true}})"}}}},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [imgs, lerr] = At(c.version)->ImageList(base::Background(), opts);
    ASSERT_FALSE(lerr) << c.version;
    auto got = ImageQuery(Only("/images/json").query);
    if (got.count("filter")) got["filter"] = {"busybox"};  // either reference will do
    EXPECT_EQ(got, c.want) << c.version;
  }
}

// The ping settles on 1.41, below the 1.42 that shared-size needs, so the query must be empty
// though SharedSize was requested. A query built before negotiating would go by the wrong version.
TEST_P(ImageLocalTest, ListDecodesSummariesAndNegotiatesFirst) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.41"));
  // One full summary, down to a manifest with its own sizes, platform and containers, so the
  // decoding of nested types is covered as well.
  srv->Reply("GET", "/images/json",
             engineserver::JSON(200, R"([{"Containers":2,"Created":1700000000,"Id":"sha256:)" + kID +
                                         R"(","Labels":{"a":"b"},"ParentId":"","RepoDigests":["nginx@sha256:)" + kID +
                                         R"("],"RepoTags":["nginx:latest"],"SharedSize":-1,"Size":1000,"Extra":1,)"
                                         R"("Manifests":[{"ID":"m1","Descriptor":{"mediaType":"t","digest":"d","size":5},)"
                                         R"("Available":true,"Size":{"Content":5,"Total":9},"Kind":"image",)"
                                         R"("ImageData":{"Platform":{"architecture":"amd64","os":"linux"},"Size":{"Unpacked":7},"Containers":["c1"]}}]}])"));
  auto [images, err] =
      NewClient({WithAPIVersionNegotiation()})->ImageList(base::Background(), {.SharedSize = true});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(images.size(), 1u);
  const auto& img = images[0];
  EXPECT_EQ(img.Containers, 2);
  EXPECT_EQ(img.ID, "sha256:" + kID);
  EXPECT_EQ(img.RepoTags, std::vector<std::string>{"nginx:latest"});
  EXPECT_EQ(img.SharedSize, -1);
  ASSERT_EQ(img.Manifests.size(), 1u);
  EXPECT_EQ(img.Manifests[0].Size.Total, 9);
  ASSERT_TRUE(img.Manifests[0].ImageData.has_value());
  EXPECT_EQ(img.Manifests[0].ImageData->Platform, kAmd);
  EXPECT_EQ(img.Manifests[0].ImageData->Containers, std::vector<std::string>{"c1"});
  auto req = Only("/images/json");
  EXPECT_EQ(req.path, "/v1.41/images/json");
  EXPECT_TRUE(req.query.empty());
}

// The list query depends on the version, so a failed ping ends the call: its 500 comes back as an
// internal error and the list route is not reached.
TEST_P(ImageLocalTest, ListReturnsThePingErrorWhenTheVersionCannotBeSettled) {
  srv->Reply("", "/_ping", engineserver::ErrorJSON(500, "starting"));
  auto [images, err] = NewClient({WithAPIVersionNegotiation()})->ImageList(base::Background(), {});
  EXPECT_TRUE(IsInternal(err)) << err.Message();
  EXPECT_TRUE(srv->RequestsTo("/images/json").empty());
}

// Uses kID, so it must stay below that definition: constants like these are initialised from top
// to bottom within a file. Created has nanoseconds and LastTagTime an offset of +02:00, which
// gives time parsing something to lose.
const std::string kInspect =
    R"({"Id":"sha256:)" + kID +
    R"(","RepoTags":["nginx:latest"],"RepoDigests":[],"Parent":"","Comment":"","Created":"2024-01-02T03:04:05.123456789Z",)"
    R"("VelkorVersion":"27.0","Author":"","Config":{"Env":["PATH=/bin"],"Cmd":["nginx"],"ExposedPorts":{"80/tcp":{}},)"
    R"("Healthcheck":{"Test":["CMD","true"],"Interval":1000000000}},"Architecture":"amd64","Os":"linux","Size":1234,)"
    R"("GraphDriver":{"Data":{"MergedDir":"/m"},"Name":"overlay2"},"RootFS":{"Type":"layers","Layers":["sha256:l1"]},)"
    R"("Metadata":{"LastTagTime":"2024-05-06T07:08:09.5+02:00"}})";

// raw starts as "old" to show that the answer replaces the text and is not appended.
TEST_P(ImageLocalTest, InspectDecodesTheImageAndKeepsTheRawAnswer) {
  srv->Reply("GET", "/images/{name:.*}/json", engineserver::JSON(200, kInspect));
  auto cli = NewClient();
  std::string raw = "old";
  auto [img, err] = cli->ImageInspect(base::Background(), "nginx", {ImageInspectWithRawResponse(&raw)});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(raw, kInspect);
  EXPECT_EQ(img.ID, "sha256:" + kID);
  ASSERT_TRUE(img.Config.has_value());
  EXPECT_EQ(img.Config->Cmd, std::vector<std::string>{"nginx"});
  EXPECT_EQ(img.Config->ExposedPorts.count("80/tcp"), 1u);
  ASSERT_TRUE(img.Config->Healthcheck.has_value());
  EXPECT_EQ(img.Config->Healthcheck->Interval, 1000000000);
  EXPECT_EQ(img.GraphDriver.Name, "overlay2");
  EXPECT_EQ(img.RootFS.Layers, std::vector<std::string>{"sha256:l1"});
  // The text must come back with its half second and its offset, not converted to UTC.
  EXPECT_EQ(img.Metadata.LastTagTime.String(), "2024-05-06T07:08:09.5+02:00");
  auto req = Only("/images/nginx/json");
  EXPECT_EQ(req.method, "GET");
  EXPECT_TRUE(req.query.empty());

  auto [withRaw, bytes, rerr] = cli->ImageInspectWithRaw(base::Background(), "nginx");
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(bytes, kInspect);
  EXPECT_EQ(withRaw, img);
}

// Manifests are gated at 1.48 and the platform at 1.49, so a row just below each gate expects an
// error and no request. Setting manifests to false counts as not set and adds no key.
TEST_P(ImageLocalTest, InspectSendsManifestsAndPlatformFromTheirVersions) {
  srv->Reply("GET", "/images/{name:.*}/json", engineserver::JSON(200, "{}"));
  struct Case {
    std::string version;
    std::vector<ImageInspectOption> opts;
    std::string wantErr;
    Query want;
  } cases[] = {
      {"1.47", {ImageInspectWithManifests(true)},
       "\"manifests\" requires API version 1.48, but the Velkor daemon API version is 1.47", {}},
      {"1.48", {ImageInspectWithManifests(true)}, "", {{"manifests", {"1"}}}},
      {"1.48", {ImageInspectWithPlatform(kArm)},
       "\"platform\" requires API version 1.49, but the Velkor daemon API version is 1.48", {}},
      {"1.49", {ImageInspectWithAPIOpts({.Manifests = true, .Platform = kArm})}, "",
       {{"manifests", {"1"}}, {"platform", {kArmJSON}}}},
      {"1.49", {ImageInspectWithManifests(false)}, "", {}},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [img, err] = At(c.version)->ImageInspect(base::Background(), "nginx", c.opts);
    // A success has an empty message, so one comparison serves both kinds of row.
    EXPECT_EQ(err.Message(), c.wantErr) << c.version;
    auto sent = Sent("/images/nginx/json");
    if (!c.wantErr.empty()) {
      EXPECT_TRUE(sent.empty()) << c.version;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ImageQuery(sent[0].query), c.want) << c.version;
  }
}

// Walks through the failures in the order the call meets them: the ID, the options, the engine's
// answer, the decoding.
TEST_P(ImageLocalTest, InspectFailuresGiveAnEmptyImage) {
  auto cli = NewClient();
  // An empty ID is told as a missing image, with nothing after the colon since there is no name to
  // show.
  auto [empty, eerr] = cli->ImageInspect(base::Background(), "", {});
  EXPECT_EQ(eerr.Message(), "Error: No such image: ");
  EXPECT_TRUE(IsNotFound(eerr));
  auto [blank, bbytes, berr] = cli->ImageInspectWithRaw(base::Background(), " \t");
  EXPECT_TRUE(IsNotFound(berr));

  const base::Error bad = base::New("bad option");
  // The option does nothing but fail. It captures bad by reference, so bad must outlive the call.
  // A prefix is added to the message, yet base::Is must still find the original error inside.
  auto [opt, oerr] = cli->ImageInspect(
      base::Background(), "nginx", {ImageInspectOption([&](imageInspectOpts&) { return bad; })});
  EXPECT_EQ(oerr.Message(), "error applying image inspect option: bad option");
  EXPECT_TRUE(base::Is(oerr, bad));
  EXPECT_TRUE(srv->Requests().empty());

  srv->Reply("GET", "/images/{name:.*}/json", engineserver::ErrorJSON(404, "No such image: nginx"));
  auto [missing, merr] = cli->ImageInspect(base::Background(), "nginx", {});
  EXPECT_TRUE(IsNotFound(merr)) << merr.Message();
  EXPECT_EQ(missing, image::InspectResponse{});
  auto [rmissing, rbytes, rerr] = cli->ImageInspectWithRaw(base::Background(), "nginx");
  EXPECT_TRUE(IsNotFound(rerr));
  EXPECT_EQ(rbytes, "");

  // An answer that does not decode keeps its bytes for inspect, none for WithRaw.
  srv->Reply("GET", "/images/{name:.*}/json", engineserver::JSON(200, "{\"Id\":"));
  std::string raw;
  // The answer breaks off after the key, so decoding fails, but the raw string was filled before
  // that.
  auto [partial, perr] = cli->ImageInspect(base::Background(), "nginx", {ImageInspectWithRawResponse(&raw)});
  EXPECT_TRUE(perr);
  EXPECT_EQ(raw, "{\"Id\":");
  auto [wr, wbytes, werr] = cli->ImageInspectWithRaw(base::Background(), "nginx");
  EXPECT_TRUE(werr);
  EXPECT_EQ(wbytes, "");
}

// The second layer has null Tags and an ID of <missing>, which must not stop the decoding.
TEST_P(ImageLocalTest, HistoryDecodesLayersAndGatesThePlatform) {
  srv->Reply("GET", "/images/{name:.*}/history",
             engineserver::JSON(200, R"([{"Comment":"","Created":1700000000,"CreatedBy":"/bin/sh -c #(nop) CMD","Id":"sha256:)" +
                                         kID + R"(","Size":0,"Tags":["nginx:latest"]},{"Id":"<missing>","Size":77,"Tags":null}])"));
  auto [items, err] = NewClient()->ImageHistory(base::Background(), " nginx ");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (image::HistoryResponseItem{.Created = 1700000000, .CreatedBy = "/bin/sh -c #(nop) CMD",
                                                  .ID = "sha256:" + kID, .Tags = {"nginx:latest"}}));
  EXPECT_EQ(items[1].Size, 77);
  EXPECT_TRUE(Only("/images/nginx/history").query.empty());

  auto [old, oerr] = At("1.47")->ImageHistory(base::Background(), "nginx", {ImageHistoryWithPlatform(kAmd)});
  EXPECT_EQ(oerr.Message(), "\"platform\" requires API version 1.48, but the Velkor daemon API version is 1.47");
  // The plain history call above is still on record and would make Only count two.
  srv->ClearRequests();
  auto [withPlatform, perr] = At("1.48")->ImageHistory(base::Background(), "nginx", {ImageHistoryWithPlatform(kAmd)});
  ASSERT_FALSE(perr);
  EXPECT_EQ(ImageQuery(Only("/images/nginx/history").query), (Query{{"platform", {kAmdJSON}}}));

  // History calls an empty ID an invalid value, where inspect reports a missing image.
  auto [none, nerr] = NewClient()->ImageHistory(base::Background(), "");
  EXPECT_EQ(nerr.Message(), "invalid image name or ID: value is empty");
}

// The second call is the counterpart of the first: with no limit or filters neither key is sent.
TEST_P(ImageLocalTest, SearchSendsTermLimitFiltersAndDecodesResults) {
  srv->Reply("GET", "/images/search",
             engineserver::JSON(200, R"([{"star_count":10,"is_official":true,"name":"nginx","is_automated":false,"description":"web"}])"));
  auto cli = NewClient();
  image::SearchOptions opts{.RegistryAuth = "abc", .Limit = 5};
  opts.Filters.Add("is-official", "true");
  auto [results, err] = cli->ImageSearch(base::Background(), "nginx", opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(results, (std::vector<image::SearchResult>{
                         {.StarCount = 10, .IsOfficial = true, .Name = "nginx", .Description = "web"}}));
  auto req = Only("/images/search");
  EXPECT_EQ(ImageQuery(req.query),
            (Query{{"term", {"nginx"}}, {"limit", {"5"}}, {"filters", {R"({"is-official":{"true":true}})"}}}));
  EXPECT_EQ(req.header.Get("X-Registry-Auth"), "abc");

  srv->ClearRequests();
  auto [plain, perr] = cli->ImageSearch(base::Background(), "nginx", {});
  ASSERT_FALSE(perr);
  auto plainReq = Only("/images/search");
  EXPECT_EQ(ImageQuery(plainReq.query), (Query{{"term", {"nginx"}}}));
  // Has, not Get: the header must be present even when there are no credentials to put in it.
  EXPECT_TRUE(plainReq.header.Has("X-Registry-Auth"));
}

// The gate covers the whole call, so even a prune without filters is refused at 1.24.
TEST_P(ImageLocalTest, PruneNeeds125SendsFiltersAndNamesItsDecodeFailure) {
  auto [old, oerr] = At("1.24")->ImagesPrune(base::Background(), {});
  EXPECT_EQ(oerr.Message(), "\"image prune\" requires API version 1.25, but the Velkor daemon API version is 1.24");
  EXPECT_TRUE(srv->Requests().empty());

  srv->Reply("POST", "/images/prune",
             engineserver::JSON(200, R"({"ImagesDeleted":[{"Deleted":"sha256:)" + kID + R"("}],"SpaceReclaimed":4096})"));
  api::types::filters::Args f;
  f.Add("dangling", "false");
  auto [report, err] = NewClient()->ImagesPrune(base::Background(), f);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(report, (image::PruneReport{.ImagesDeleted = {{.Deleted = "sha256:" + kID}}, .SpaceReclaimed = 4096}));
  auto req = Only("/images/prune");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(ImageQuery(req.query), (Query{{"filters", {R"({"dangling":{"false":true}})"}}}));
  EXPECT_EQ(req.body, "");

  srv->Reply("POST", "/images/prune", engineserver::JSON(200, "not json"));
  auto [bad, berr] = NewClient()->ImagesPrune(base::Background(), {});
  EXPECT_EQ(bad, image::PruneReport{});
  // The n of "not json" starts the literal null, so the codec stops at the o where it expected u.
  // The text in front is added by the call, and the report stays empty.
  EXPECT_EQ(berr.Message(), "Error retrieving disk usage: invalid character 'o' in literal null (expecting 'u')");
}

}  // namespace
}  // namespace engine::client
