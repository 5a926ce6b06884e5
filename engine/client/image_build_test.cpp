/*
 * Runs image builds against a fake engine and checks both sides of the exchange: the request the
 * engine recorded and the result the client returned. The fixture installs a successful answer for
 * the build route, and its Build helper clears the record, builds at a chosen API version and
 * hands back the one request sent. Tests then compare headers, body or the query as a map. Failure
 * tests call ImageBuild directly, since Build expects success.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/io.h"
#include "engine/api/types/image/build.h"
#include "engine/client/client.h"
#include "engine/client/image_fixture_test.h"

namespace engine::client {
namespace {

namespace image = api::types::image;
using Query = std::map<std::string, std::vector<std::string>>;

// Tests that need another answer replace the one from SetUp by calling Reply for the same route.
class ImageBuildTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    // The raw literal keeps \n as two characters, so the JSON holds an escaped newline.
    auto a = engineserver::JSON(200, R"({"stream":"Step 1/1 : FROM scratch\n"})");
    a.header.Set("Ostype", "linux");
    srv->Reply("POST", "/build", a);
  }

  // Builds with opts against version and returns the request the engine got.
  engineserver::RecordedRequest Build(const image::ImageBuildOptions& opts, const std::string& version = "1.51") {
    // Only demands exactly one request, so repeated Build calls in a loop must start from an empty
    // record.
    srv->ClearRequests();
    auto r = At(version)->ImageBuild(base::Background(), base::http::StringBody("context tar"), opts);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // EXPECT does not stop the function, so the result is dereferenced just when it holds a value.
    if (r.ok()) {
      EXPECT_EQ(r->OSType, "linux");
      // Close returns an error, and false means it closed without one.
      EXPECT_FALSE(r->Body->Close());
    }
    return Only("/build");
  }
};
// Each TEST_P below runs once with true and once with false.
INSTANTIATE_TEST_SUITE_P(Listeners, ImageBuildTest, ::testing::Values(true, false), ListenerName);

// Remove is true here since its false value would put rm=0 in the query and spoil the check for an
// empty one.
TEST_P(ImageBuildTest, SendsTheContextAsTarAndAlwaysTheRegistryConfig) {
  auto r = At("1.51")->ImageBuild(base::Background(), base::http::StringBody("context tar"), {.Remove = true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->OSType, "linux");
  EXPECT_EQ(*base::ReadAll(*r->Body), "{\"stream\":\"Step 1/1 : FROM scratch\\n\"}");
  EXPECT_FALSE(r->Body->Close());

  auto req = Only("/build");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1.51/build");
  EXPECT_EQ(req.body, "context tar");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/x-tar");
  // No credentials: the JSON null, encoded.
  EXPECT_EQ(req.header.Get("X-Registry-Config"), base::Base64Encode("null", base::kBase64URL));
  // Remove is the engine's default: nothing sent.
  EXPECT_TRUE(req.query.empty());
}

TEST_P(ImageBuildTest, EncodesTheCredentialsMapWithSortedKeys) {
  image::ImageBuildOptions opts{.Remove = true};
  opts.AuthConfigs["registry.example"] = {.Username = "u", .Password = "p?>"};
  opts.AuthConfigs["a.example"] = {.IdentityToken = "tok"};
  auto req = Build(opts);
  auto decoded = base::Base64Decode(req.header.Get("X-Registry-Config"), base::kBase64URL);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded,
            R"({"a.example":{"identitytoken":"tok"},"registry.example":{"username":"u","password":"p?\u003e"}})");
}

// Sets the build options together and compares the whole query, so a missing, extra or misnamed
// key fails the test. Remove is false because that is the state which sends something.
TEST_P(ImageBuildTest, PutsEachSetOptionInTheQuery) {
  // Designated initialisers must follow the member order of ImageBuildOptions.
  image::ImageBuildOptions opts{
      .Tags = {"app:1", "app:latest"},
      .SuppressOutput = true,
      .RemoteContext = "https://git.example/app.git",
      .NoCache = true,
      .Remove = false,
      .ForceRemove = true,
      .PullParent = true,
      .Isolation = "hyperv",
      .CPUSetCPUs = "0-1",
      .CPUSetMems = "0",
      .CPUShares = 512,
      .CPUQuota = 50000,
      .CPUPeriod = 100000,
      .Memory = 1 << 30,
      .MemorySwap = -1,
      .CgroupParent = "/builds",
      .NetworkMode = "host",
      .ShmSize = 67108864,
      .Velkorfile = "build/Velkorfile",
      .Ulimits = {{.Name = "nofile", .Hard = 2048, .Soft = 1024}},
      .BuildArgs = {{"HTTP_PROXY", std::nullopt}, {"VERSION", "1.0"}},
      .Labels = {{"team", "web"}},
      .Squash = true,
      .CacheFrom = {"app:cache"},
      .SecurityOpt = {"seccomp=unconfined"},
      .ExtraHosts = {"db:10.0.0.2", "cache:10.0.0.3"},
      .Target = "release",
      .SessionID = "s1",
      .Platform = "Linux/ARM64",
      .Version = "2",
      .BuildID = "b1",
      .Outputs = std::vector<image::ImageBuildOutput>{{.Type = "local", .Attrs = {{"dest", "/out"}}}},
  };
  // Version 1.51, the helper's default, is above the 1.25 and 1.32 gates, so squash and platform
  // get through. 1 << 30 is expected as 1073741824, and the build argument without a value as a
  // JSON null.
  auto req = Build(opts);
  EXPECT_EQ(ImageQuery(req.query), (Query{
                                        {"t", {"app:1", "app:latest"}},
                                        {"securityopt", {"seccomp=unconfined"}},
                                        {"extrahosts", {"db:10.0.0.2", "cache:10.0.0.3"}},
                                        {"q", {"1"}},
                                        {"remote", {"https://git.example/app.git"}},
                                        {"nocache", {"1"}},
                                        {"rm", {"0"}},
                                        {"forcerm", {"1"}},
                                        {"pull", {"1"}},
                                        {"squash", {"1"}},
                                        {"isolation", {"hyperv"}},
                                        {"cpusetcpus", {"0-1"}},
                                        {"networkmode", {"host"}},
                                        {"cpusetmems", {"0"}},
                                        {"cpushares", {"512"}},
                                        {"cpuquota", {"50000"}},
                                        {"cpuperiod", {"100000"}},
                                        {"memory", {"1073741824"}},
                                        {"memswap", {"-1"}},
                                        {"cgroupparent", {"/builds"}},
                                        {"shmsize", {"67108864"}},
                                        {"velkorfile", {"build/Velkorfile"}},
                                        {"target", {"release"}},
                                        {"ulimits", {R"([{"Name":"nofile","Hard":2048,"Soft":1024}])"}},
                                        {"buildargs", {R"({"HTTP_PROXY":null,"VERSION":"1.0"})"}},
                                        {"labels", {R"({"team":"web"})"}},
                                        {"cachefrom", {R"(["app:cache"])"}},
                                        {"session", {"s1"}},
                                        {"platform", {"linux/arm64"}},
                                        {"buildid", {"b1"}},
                                        {"version", {"2"}},
                                        {"outputs", {R"([{"Type":"local","Attrs":{"dest":"/out"}}])"}},
                                    }));
}

// Isolation is matched without regard to case and the network mode by exact text, so "Default"
// vanishes from one and is sent in the other.
TEST_P(ImageBuildTest, SkipsDefaultIsolationButOnlyTheExactDefaultNetwork) {
  struct Case {
    std::string name;
    image::ImageBuildOptions opts;
    Query want;
  } cases[] = {
      {"isolation default in any case", {.Remove = true, .Isolation = "Default"}, {}},
      {"network default exactly", {.Remove = true, .NetworkMode = "default"}, {}},
      {"network Default is a name", {.Remove = true, .NetworkMode = "Default"}, {{"networkmode", {"Default"}}}},
      {"outputs present though empty", {.Remove = true, .Outputs = std::vector<image::ImageBuildOutput>{}},
       {{"outputs", {"[]"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageQuery(Build(c.opts).query), c.want) << c.name;
}

// Each refused version is one step below its gate, 1.24 for 1.25 and 1.31 for 1.32; the build at
// 1.32 then passes both.
TEST_P(ImageBuildTest, GatesSquashAndPlatformBeforeSending) {
  struct Case {
    std::string version;
    image::ImageBuildOptions opts;
    std::string want;
  } cases[] = {
      {"1.24", {.Squash = true}, "\"squash\" requires API version 1.25, but the Velkor daemon API version is 1.24"},
      {"1.31", {.Platform = "linux"}, "\"platform\" requires API version 1.32, but the Velkor daemon API version is 1.31"},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto r = At(c.version)->ImageBuild(base::Background(), base::http::StringBody(""), c.opts);
    ASSERT_FALSE(r.ok()) << c.version;
    EXPECT_EQ(r.error().Message(), c.want);
    // The empty record proves that the client refused by itself, without asking the engine.
    EXPECT_TRUE(srv->Requests().empty());
  }
  auto ok = Build({.Squash = true, .Platform = "linux"}, "1.32");
  // rm=0 appears because Remove was left at false.
  EXPECT_EQ(ImageQuery(ok.query), (Query{{"rm", {"0"}}, {"squash", {"1"}}, {"platform", {"linux"}}}));
}

TEST_P(ImageBuildTest, AnEngineErrorHasItsKind) {
  // Takes the place of the success answer from SetUp.
  srv->Reply("POST", "/build", engineserver::ErrorJSON(400, "Cannot locate specified Velkorfile"));
  auto r = NewClient()->ImageBuild(base::Background(), base::http::StringBody(""), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInvalidParameter(r.error())) << r.error().Message();
}

}  // namespace
}  // namespace engine::client
