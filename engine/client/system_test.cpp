/*
 * Runs client calls for engine information, registry login, disk usage, distributions, build cache
 * and checkpoints against a scripted engine server and checks both ends of each exchange. A test
 * usually scripts a route with srv->Reply, calls through a client from NewClient, then compares
 * the decoded answer and the requests the server recorded. Recorded requests pile up over a test,
 * so the loops clear them before each case. Refusals made by the client itself are proved by the
 * absence of a recorded request.
 */
#include <gtest/gtest.h>

#include "engine/api/types/build/cache.h"
#include "engine/api/types/checkpoint/checkpoint.h"
#include "engine/api/types/registry/authconfig.h"
#include "engine/api/types/registry/registry.h"
#include "engine/api/types/system/disk_usage.h"
#include "engine/api/types/system/info.h"
#include "engine/api/types/system/version.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace build = api::types::build;
namespace checkpoint = api::types::checkpoint;
namespace registry = api::types::registry;
namespace system = api::types::system;

class SystemTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Listeners, SystemTest, ::testing::Values(true, false), ListenerName);

TEST_P(SystemTest, InfoDecodesTheEnginesAnswer) {
  srv->Reply("GET", "/info",
             engineserver::JSON(200, R"({"ID":"e1","Name":"engine-a","Containers":3,"NGoroutines":40,)"
                                     R"("Labels":["zone=a"],"RegistryConfig":{"InsecureRegistryCIDRs":["127.0.0.0/8"]},)"
                                     R"("Drove":{"LocalNodeState":"inactive"}})"));
  auto [info, err] = NewClient()->Info(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(info.Name, "engine-a");
  EXPECT_EQ(info.Containers, 3);
  EXPECT_EQ(info.NGoroutines, 40);
  EXPECT_EQ(info.Labels, (std::vector<std::string>{"zone=a"}));
  ASSERT_TRUE(info.RegistryConfig.has_value());
  ASSERT_TRUE(info.RegistryConfig->InsecureRegistryCIDRs.has_value());
  EXPECT_EQ(info.RegistryConfig->InsecureRegistryCIDRs->at(0).String(), "127.0.0.0/8");
  EXPECT_EQ(info.Drove.LocalNodeState, "inactive");
  auto sent = srv->RequestsTo("/info");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // No version was fixed and negotiation is off, so the path carries the client's default version,
  // 1.51.
  EXPECT_EQ(sent[0].path, "/v1.51/info");
  EXPECT_EQ(sent[0].raw_query, "");
}

TEST_P(SystemTest, InfoThatDoesNotDecodeGivesWhatWasReadAndSaysSo) {
  // A number where a text belongs: the rest is still read.
  srv->Reply("GET", "/info", engineserver::JSON(200, R"({"Name":"engine-a","OSType":7})"));
  auto [info, err] = NewClient()->Info(base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Error reading remote info: json: cannot unmarshal number")) << err.Message();
  EXPECT_EQ(info.Name, "engine-a");

  // An empty body ends before any JSON value starts. The status was 200, so this still counts as a
  // reading failure and gets the prefix, with EOF as the cause.
  srv->Reply("GET", "/info", engineserver::JSON(200, ""));
  auto [none, eofErr] = NewClient()->Info(base::Background());
  EXPECT_EQ(eofErr.Message(), "Error reading remote info: EOF");
}

TEST_P(SystemTest, InfoReturnsRequestFailuresAsTheyCome) {
  srv->Reply("GET", "/info", engineserver::ErrorJSON(500, "boom"));
  auto [info, err] = NewClient()->Info(base::Background());
  EXPECT_TRUE(IsInternal(err)) << err.Message();
  // The failure is already in the response when Info gets it, so sent is false there and the
  // message passes through without the remote info prefix.
  EXPECT_EQ(err.Message(), "Error response from daemon: boom");
  EXPECT_EQ(info, system::Info{});
}

TEST_P(SystemTest, ServerVersionDecodesTheEnginesAnswer) {
  srv->Reply("GET", "/version",
             engineserver::JSON(200, R"({"Platform":{"Name":"Velkor Engine"},"Version":"27.1.0","ApiVersion":"1.46",)"
                                     R"("MinAPIVersion":"1.24","Components":[{"Name":"Engine","Version":"27.1.0"}],)"
                                     R"("Os":"linux","Arch":"arm64","GoVersion":"x"})"));
  auto [v, err] = NewClient()->ServerVersion(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(v.Platform.Name, "Velkor Engine");
  // The key for this field is ApiVersion on the wire, while its neighbour is spelled
  // MinAPIVersion; a change to one spelling must not be carried over to the other.
  EXPECT_EQ(v.APIVersion, "1.46");
  EXPECT_EQ(v.MinAPIVersion, "1.24");
  ASSERT_EQ(v.Components.size(), 1u);
  EXPECT_EQ(v.Components[0].Name, "Engine");
  EXPECT_EQ(v.GoVersion, "x");
  EXPECT_EQ(srv->RequestsTo("/version").at(0).method, "GET");
}

TEST_P(SystemTest, RegistryLoginPostsTheCredentialsAndDecodesTheAnswer) {
  srv->Reply("POST", "/auth", engineserver::JSON(200, R"({"Status":"Login Succeeded","IdentityToken":"tok"})"));
  registry::AuthConfig auth{.Username = "me", .Password = "p<&>", .ServerAddress = "registry.example"};
  auto [ok, err] = NewClient()->RegistryLogin(base::Background(), auth);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ok, (registry::AuthenticateOKBody{.IdentityToken = "tok", .Status = "Login Succeeded"}));
  auto sent = srv->RequestsTo("/auth");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  // Empty fields are left out; <, > and & are escaped.
  EXPECT_EQ(sent[0].body,
            R"({"username":"me","password":"p\u003c\u0026\u003e","serveraddress":"registry.example"})"
            "\n");
}

TEST_P(SystemTest, ARefusedLoginIsUnauthorized) {
  srv->Reply("POST", "/auth", engineserver::ErrorJSON(401, "incorrect username or password"));
  auto [ok, err] = NewClient()->RegistryLogin(base::Background(), {.Username = "me"});
  // The 401 status turns into an unauthorized error; the answer stays default-constructed, so no
  // half-filled token can be taken for a login.
  EXPECT_TRUE(IsUnauthorized(err)) << err.Message();
  EXPECT_EQ(ok, registry::AuthenticateOKBody{});
}

TEST_P(SystemTest, DiskUsageSendsOneTypeKeyPerTypeInOrder) {
  srv->Reply("GET", "/system/df",
             engineserver::JSON(200, R"({"LayersSize":10,"Volumes":[{"Name":"v1"}],"BuildCache":null})"));
  auto cli = NewClient();
  struct Case {
    std::vector<std::string> types;
    std::string wantQuery;
  } cases[] = {{{}, ""}, {{"volume", "image"}, "type=volume&type=image"}};
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [du, err] = cli->DiskUsage(base::Background(), {.Types = c.types});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(du.LayersSize, 10);
    EXPECT_EQ(du.Volumes->at(0).Name, "v1");
    EXPECT_FALSE(du.BuildCache.has_value());
    auto sent = srv->RequestsTo("/system/df");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // The raw text is compared because order matters here: volume stays ahead of image, as given,
    // although sorting the values would swap them.
    EXPECT_EQ(sent[0].raw_query, c.wantQuery);
  }
}

TEST_P(SystemTest, DiskUsageThatDoesNotDecodeGivesAnEmptyAnswerAndSaysSo) {
  // LayersSize is readable, yet it is not handed back: when Images fails to decode, DiskUsage
  // returns a default answer. Info, by contrast, returns what it read before the failure.
  srv->Reply("GET", "/system/df", engineserver::JSON(200, R"({"LayersSize":10,"Images":{}})"));
  auto [du, err] = NewClient()->DiskUsage(base::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Error retrieving disk usage: json: cannot unmarshal object")) << err.Message();
  EXPECT_EQ(du, system::DiskUsage{});

  srv->Reply("GET", "/system/df", engineserver::ErrorJSON(500, "df failed"));
  auto [none, reqErr] = NewClient()->DiskUsage(base::Background(), {});
  EXPECT_EQ(reqErr.Message(), "Error response from daemon: df failed");
  EXPECT_TRUE(IsInternal(reqErr));
}

TEST_P(SystemTest, DistributionInspectSendsTheAuthHeaderOnlyWhenGiven) {
  // The .* lets the name span slashes, which registry.example/team/app:1.0 needs; the trailing
  // /json still ends the route.
  srv->Reply("GET", "/distribution/{name:.*}/json",
             engineserver::JSON(200, R"({"Descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json",)"
                                     R"("digest":"sha256:abc","size":1234},)"
                                     R"("Platforms":[{"architecture":"arm64","os":"linux","variant":"v8"}]})"));
  auto cli = NewClient();
  struct Case {
    std::string auth;
    bool wantHeader;
  } cases[] = {{"", false}, {"eyJ1c2VybmFtZSI6Im1lIn0=", true}};
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [d, err] = cli->DistributionInspect(base::Background(), "registry.example/team/app:1.0", c.auth);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(d.Descriptor.Digest, "sha256:abc");
    EXPECT_EQ(d.Descriptor.Size, 1234);
    ASSERT_EQ(d.Platforms.size(), 1u);
    EXPECT_EQ(d.Platforms[0].Variant, "v8");
    auto sent = srv->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/v1.51/distribution/registry.example/team/app:1.0/json");
    EXPECT_EQ(sent[0].header.Has("X-Registry-Auth"), c.wantHeader);
    // Get gives an empty text for a missing header, so this line alone could not tell a header
    // left out from one sent empty; the Has check above does that.
    EXPECT_EQ(sent[0].header.Get("X-Registry-Auth"), c.auth);
  }
}

TEST_P(SystemTest, DistributionInspectRefusesAnEmptyReferenceBeforeTheGateAndOldEnginesAfterIt) {
  // 1.29 is one minor version below the 1.30 that distribution inspect needs. The ping is answered
  // here but sent only when a call first needs the version.
  srv->Reply("", "/_ping", engineserver::PingOK("1.29"));
  auto cli = NewClient({WithAPIVersionNegotiation()});
  // Even with negotiation on, the empty reference is refused before the version gate, which would
  // otherwise have pinged the engine.
  auto [none, emptyErr] = cli->DistributionInspect(base::Background(), "", "auth");
  EXPECT_EQ(emptyErr.Message(), "Error: No such distribution: ");
  EXPECT_TRUE(IsNotFound(emptyErr));
  // Not even a ping went out.
  EXPECT_TRUE(srv->Requests().empty());

  // A valid reference reaches the gate: it pings, lowers the client from 1.51 to 1.29, finds that
  // below 1.30 and stops before the inspect request.
  auto [old, oldErr] = cli->DistributionInspect(base::Background(), "app:1.0", "");
  EXPECT_EQ(oldErr.Message(),
            R"("distribution inspect" requires API version 1.30, but the Velkor daemon API version is 1.29)");
  EXPECT_TRUE(srv->RequestsTo("/distribution/app:1.0/json").empty());
}

TEST_P(SystemTest, DistributionInspectRefusesAReferenceThatWouldChangeTheRoute) {
  // Joined and cleaned, /v1.51/distribution/../../containers/x/json would shrink to
  // /containers/x/json, a container route, so the reference has to be refused before a request is
  // made.
  auto [d, err] = NewClient()->DistributionInspect(base::Background(), "../../containers/x", "");
  EXPECT_TRUE(IsInvalidParameter(err)) << err.Message();
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(SystemTest, BuildCancelPostsTheBuildIDWithoutABody) {
  srv->Reply("POST", "/build/cancel", engineserver::Status(200));
  auto cli = NewClient();
  ASSERT_FALSE(cli->BuildCancel(base::Background(), "b-42"));
  auto sent = srv->RequestsTo("/build/cancel");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].raw_query, "id=b-42");
  EXPECT_TRUE(sent[0].body.empty());

  srv->Reply("POST", "/build/cancel", engineserver::ErrorJSON(404, "no such build"));
  EXPECT_TRUE(IsNotFound(cli->BuildCancel(base::Background(), "b-43")));
}

TEST_P(SystemTest, BuildCachePruneSendsOnlyTheSetLimitsAndAlwaysTheFilters) {
  srv->Reply("POST", "/build/prune",
             engineserver::JSON(200, R"({"CachesDeleted":["c1","c2"],"SpaceReclaimed":2048})"));
  // With no option set the filters key still goes out, with an empty value, and the other keys are
  // left out altogether.
  build::CachePruneOptions nothing;
  // The four limits carry different numbers, so a value sent under the wrong key would show. All
  // goes out as 1, not as true.
  build::CachePruneOptions everything{
      .All = true, .ReservedSpace = 1, .MaxUsedSpace = 2, .MinFreeSpace = 3, .KeepStorage = 4};
  everything.Filters.Add("type", "regular");
  struct Case {
    std::string name;
    build::CachePruneOptions options;
    std::map<std::string, std::string> wantQuery;
  } cases[] = {
      {"nothing set", nothing, {{"filters", ""}}},
      {"everything set",
       everything,
       {{"all", "1"},
        {"reserved-space", "1"},
        {"max-used-space", "2"},
        {"min-free-space", "3"},
        {"keep-storage", "4"},
        {"filters", R"({"type":{"regular":true}})"}}},
  };
  // 1.31 is the lowest version the prune gate lets through; fixing it also keeps the client from
  // pinging.
  auto cli = NewClient({WithVersion("1.31")});
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [report, err] = cli->BuildCachePrune(base::Background(), c.options);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(report, (build::CachePruneReport{.CachesDeleted = std::vector<std::string>{"c1", "c2"},
                                               .SpaceReclaimed = 2048}));
    auto sent = srv->RequestsTo("/build/prune");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_TRUE(sent[0].body.empty());
    std::map<std::string, std::string> got;
    // Keeps the first value of each key, so the whole query compares with wantQuery at once and an
    // unexpected key fails the case.
    for (const auto& [k, v] : sent[0].query) got[k] = v.front();
    EXPECT_EQ(got, c.wantQuery) << c.name;
  }
}

TEST_P(SystemTest, BuildCachePruneNeeds131AndSaysSoWhenTheAnswerDoesNotDecode) {
  // The version is fixed at 1.30, so the gate can refuse without asking the engine, and the empty
  // request list confirms that neither a ping nor a prune went out.
  auto [old, oldErr] = NewClient({WithVersion("1.30")})->BuildCachePrune(base::Background(), {});
  EXPECT_EQ(oldErr.Message(), R"("build prune" requires API version 1.31, but the Velkor daemon API version is 1.30)");
  EXPECT_TRUE(srv->Requests().empty());

  // The default version passes the gate, so this answer reaches the decoder. In JSON only null
  // starts with n, so nope is rejected as an invalid character at its o.
  srv->Reply("POST", "/build/prune", engineserver::Text(200, "nope"));
  auto [report, err] = NewClient()->BuildCachePrune(base::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error retrieving disk usage: invalid character")) << err.Message();
  EXPECT_EQ(report, build::CachePruneReport{});
}

TEST_P(SystemTest, CheckpointCreatePostsTheOptionsForTheTrimmedContainer) {
  srv->Reply("POST", "/containers/{id}/checkpoints", engineserver::Status(201));
  auto cli = NewClient();
  ASSERT_FALSE(cli->CheckpointCreate(base::Background(), "  web ", {.CheckpointID = "cp1", .Exit = true}));
  auto sent = srv->RequestsTo("/containers/web/checkpoints");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  // Both sides are compared as JSON values, so key order and spacing do not matter. The empty
  // CheckpointDir must be present, unlike the empty fields of a login.
  EXPECT_EQ(JSONValue(sent[0].body), JSONValue(R"({"CheckpointID":"cp1","CheckpointDir":"","Exit":true})"));

  // Spaces and tabs alone trim down to nothing, which is refused like an empty name.
  base::Error err = cli->CheckpointCreate(base::Background(), " \t ", {});
  EXPECT_EQ(err.Message(), "invalid container name or ID: value is empty");
  EXPECT_TRUE(IsInvalidParameter(err));
  // The list was not cleared, so the one request is the successful create above; the refused call
  // added none.
  EXPECT_EQ(srv->Requests().size(), 1u);
}

TEST_P(SystemTest, CheckpointDeleteNamesTheCheckpointInThePathAndTheFolderInTheQuery) {
  srv->Reply("DELETE", "/containers/{id}/checkpoints/{cp}", engineserver::Status(204));
  auto cli = NewClient();
  struct Case {
    checkpoint::DeleteOptions options;
    std::string wantQuery;
  } cases[] = {{{.CheckpointID = "cp1"}, ""}, {{.CheckpointID = "cp1", .CheckpointDir = "/tmp/cps"}, "dir=%2Ftmp%2Fcps"}};
  for (const auto& c : cases) {
    srv->ClearRequests();
    ASSERT_FALSE(cli->CheckpointDelete(base::Background(), " web ", c.options));
    auto sent = srv->RequestsTo("/containers/web/checkpoints/cp1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    // The slashes of the folder are escaped in the query, so /tmp/cps reads %2Ftmp%2Fcps; with no
    // folder the dir key is left out.
    EXPECT_EQ(sent[0].raw_query, c.wantQuery);
  }
  srv->ClearRequests();
  EXPECT_EQ(cli->CheckpointDelete(base::Background(), "", {.CheckpointID = "cp1"}).Message(),
            "invalid container name or ID: value is empty");
  // As a path segment, .. would cancel checkpoints and turn the call into a DELETE of
  // /containers/web, which is the container itself, so the id is refused.
  EXPECT_TRUE(IsInvalidParameter(cli->CheckpointDelete(base::Background(), "web", {.CheckpointID = ".."})));
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(SystemTest, CheckpointListSendsTheContainerAsGivenAndDecodesTheList) {
  srv->Reply("GET", "/containers/{id}/checkpoints", engineserver::JSON(200, R"([{"Name":"cp1"},{"Name":"cp2"}])"));
  auto cli = NewClient();
  auto [list, err] = cli->CheckpointList(base::Background(), "web", {.CheckpointDir = "/tmp/cps"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(list, (std::vector<checkpoint::Summary>{{"cp1"}, {"cp2"}}));
  auto sent = srv->RequestsTo("/containers/web/checkpoints");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query.Get("dir"), "/tmp/cps");

  // An empty container is not checked: the request goes out and the
  // engine answers it.
  srv->ClearRequests();
  auto [none, noneErr] = cli->CheckpointList(base::Background(), "", {});
  EXPECT_TRUE(IsNotFound(noneErr)) << noneErr.Message();
  ASSERT_EQ(srv->Requests().size(), 1u);
  // The empty name leaves /containers//checkpoints, and cleaning merges the two slashes. The
  // result has no id segment, so the scripted route does not match and the server answers not
  // found.
  EXPECT_EQ(srv->Requests()[0].path, "/v1.51/containers/checkpoints");
}

}  // namespace
}  // namespace engine::client
