// The service operations against the test engine: what create and update
// make of a spec before sending it, and the plain requests.
#include "engine/api/types/drove/service.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace drove = api::types::drove;

// The algorithm name followed by 64 hex digits, the full length of a SHA-256 digest. The lookup
// answers carry it, so finding it in a sent image shows that it came from the lookup.
const std::string kDigest = "sha256:" + std::string(64, 'a');

drove::ServiceSpec WithImage(std::string image) {
  drove::ServiceSpec s;
  s.TaskTemplate.ContainerSpec = drove::ContainerSpec{.Image = std::move(image)};
  return s;
}

// The default runtime matches the plugin spec and passes validation. Tests pass another one, or an
// empty one, to get a mismatch.
drove::ServiceSpec WithPlugin(std::string remote, std::string runtime = "plugin") {
  drove::ServiceSpec s;
  s.TaskTemplate.PluginSpec = api::types::drove::runtime::PluginSpec{.Name = "vol", .Remote = std::move(remote)};
  s.TaskTemplate.Runtime = std::move(runtime);
  return s;
}

// The spec must already have a ContainerSpec, as one from WithImage does, because the mount is
// added through it without a check. It is taken by value, so the spec passed in stays as it was.
drove::ServiceSpec WithBind(drove::ServiceSpec s, api::types::mount::BindOptions options) {
  api::types::mount::Mount m{.Type = "bind", .Source = "/src", .Target = "/dst"};
  m.BindOptions = options;
  s.TaskTemplate.ContainerSpec->Mounts.push_back(m);
  return s;
}

// SetUp gives every test a working create answer. A test that needs another one registers its own
// reply for the same path, and SentTemplate then shows what the client really posted.
class ServiceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The answer has a warning of its own, so the tests can tell the engine's warnings from those
    // the client adds and can check their order.
    srv->Reply("POST", "/services/create", engineserver::JSON(201, R"({"ID":"svc1","Warnings":["from engine"]})"));
  }

  // The template the engine got with the last create.
  base::json::Value SentTemplate() {
    // An ASSERT cannot be used in a function that returns a value, so an empty list is reported
    // with EXPECT and then left early. Calling back() on it would be undefined.
    auto got = srv->RequestsTo("/services/create");
    EXPECT_FALSE(got.empty());
    if (got.empty()) return {};
    return JSONValue(got.back().body)["TaskTemplate"];
  }

  // The pattern matches whatever image is asked for, so a wrong name still gets an answer. A test
  // that cares which image was looked up checks the path with RequestsTo.
  void AnswerDistribution(std::string body) {
    srv->Reply("GET", "/distribution/{image:.+}/json", engineserver::JSON(200, std::move(body)));
  }
};
// Each TEST_P below runs twice, once for each value of the listener parameter.
INSTANTIATE_TEST_SUITE_P(Listeners, ServiceTest, ::testing::Values(true, false), ListenerName);

// The cases cover the changes made without a registry lookup: the default container spec, the
// default tag, and the short form of an image name. They also show what is left alone, such as a
// name that does not parse.
TEST_P(ServiceTest, CreatePreparesTheTemplateBeforeSendingIt) {
  struct Case {
    std::string name, version;
    drove::ServiceSpec spec;
    std::string want_template;
  } cases[] = {
      {"no container spec and no runtime gets an empty one", "1.51", {}, R"({"ContainerSpec":{},"ForceUpdate":0})"},
      {"an untagged image gets the default tag", "1.51", WithImage("hello-world"),
       R"({"ContainerSpec":{"Image":"hello-world:latest"},"ForceUpdate":0})"},
      {"a tagged image in a registry keeps its familiar form", "1.51", WithImage("velkor.io/library/redis:7"),
       R"({"ContainerSpec":{"Image":"redis:7"},"ForceUpdate":0})"},
      {"an image that does not parse stays", "1.51", WithImage("Not An Image"),
       R"({"ContainerSpec":{"Image":"Not An Image"},"ForceUpdate":0})"},
      {"a plugin remote is tagged and passes the checks below 1.30", "1.29", WithPlugin("example/vol"),
       R"({"PluginSpec":{"name":"vol","remote":"example/vol:latest"},"ForceUpdate":0,"Runtime":"plugin"})"},
      {"bind options are not checked from 1.30 on", "1.35", WithBind(WithImage("a"), {.NonRecursive = true}),
       R"({"ContainerSpec":{"Image":"a:latest","Mounts":[{"Type":"bind","Source":"/src","Target":"/dst",)"
       R"("BindOptions":{"NonRecursive":true}}]},"ForceUpdate":0})"},
  };
  for (const auto& k : cases) {
    // The server is shared by all cases, so requests from the case before are dropped first.
    srv->ClearRequests();
    auto c = NewClient({WithVersion(k.version)});
    // Kept to compare with after the call: the client may add tags and defaults to its own copy
    // only, never to the caller's spec.
    const drove::ServiceSpec before = k.spec;
    auto [resp, err] = c->ServiceCreate(base::Background(), k.spec, {});
    ASSERT_FALSE(err) << k.name << ": " << err.Message();
    EXPECT_EQ(resp.ID, "svc1") << k.name;
    EXPECT_EQ(resp.Warnings, std::vector<std::string>{"from engine"}) << k.name;
    // Both sides are parsed first, so the comparison is between JSON values and not between texts.
    EXPECT_EQ(SentTemplate(), JSONValue(k.want_template)) << k.name;
    EXPECT_EQ(k.spec, before) << k.name << ": the caller's spec changed";
    // The options are empty, so QueryRegistry is off and the image must not be looked up.
    EXPECT_TRUE(srv->RequestsTo("/distribution/hello-world:latest/json").empty()) << k.name;
  }
}

TEST_P(ServiceTest, CreateRefusesTemplatesThatDoNotAddUpWithoutSendingThem) {
  // Starts from a valid container spec and adds a plugin spec, so the two together are what gets
  // refused.
  drove::ServiceSpec both = WithImage("a");
  both.TaskTemplate.PluginSpec = api::types::drove::runtime::PluginSpec{.Name = "p"};
  drove::ServiceSpec containerAsPlugin = WithImage("a");
  // Here the runtime names a plugin while the template holds only a container spec.
  containerAsPlugin.TaskTemplate.Runtime = "plugin";
  struct Case {
    std::string name, version;
    drove::ServiceSpec spec;
    std::string want;
  } cases[] = {
      {"both specs", "1.51", both, "must not specify both a container spec and a plugin spec in the task template"},
      {"a plugin with another runtime", "1.51", WithPlugin("p", "attachment"), "mismatched runtime with plugin spec"},
      // No runtime means a container: the default container spec joins the plugin spec.
      {"a plugin without a runtime", "1.51", WithPlugin("p", ""),
       "must not specify both a container spec and a plugin spec in the task template"},
      {"a container with another runtime", "1.51", containerAsPlugin, "mismatched runtime with container spec"},
      {"non-recursive binds below 1.30", "1.29", WithBind(WithImage("a"), {.NonRecursive = true}),
       "bind-recursive=disabled requires API v1.40 or later"},
      {"forced read-only binds below 1.30", "1.29", WithBind(WithImage("a"), {.ReadOnlyForceRecursive = true}),
       "bind-recursive=readonly requires API v1.44 or later"},
  };
  for (const auto& k : cases) {
    auto [resp, err] = NewClient({WithVersion(k.version)})->ServiceCreate(base::Background(), k.spec, {});
    // The whole message is compared, because several of these cases fail for different reasons and
    // a plain error check would not tell them apart.
    EXPECT_EQ(err.Message(), k.want) << k.name;
    EXPECT_EQ(resp, drove::ServiceCreateResponse{}) << k.name;
  }
  // Checked once after the loop. Nothing clears the requests in between, so a single request from
  // any case would show up here.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(ServiceTest, CreateWithARegistryLookupPinsTheDigestAndThePlatforms) {
  // The raw string is closed and reopened around kDigest. One platform has the architecture "ARM"
  // and the other "amd64", because the two are expected to be treated differently when they are
  // copied into the placement.
  AnswerDistribution(
      R"({"Descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json","digest":")" + kDigest +
      R"(","size":100},"Platforms":[{"architecture":"ARM","os":"linux"},{"architecture":"amd64","os":"linux"}]})");
  struct Case {
    std::string name;
    drove::ServiceSpec spec;
    // The lookup path differs by case: a tagged image is asked for by its tag, one with a digest
    // by that digest. The second image uses a digest of b's while the engine answers with a's, so
    // a replaced digest would be noticed.
    std::string want_image, want_lookup;
  } cases[] = {
      {"a tag gets the digest after it", WithImage("hello-world"), "hello-world:latest@" + kDigest,
       "/distribution/hello-world:latest/json"},
      {"an image with a digest keeps it", WithImage("redis@sha256:" + std::string(64, 'b')),
       "redis@sha256:" + std::string(64, 'b'), "/distribution/redis@sha256:" + std::string(64, 'b') + "/json"},
  };
  for (const auto& k : cases) {
    srv->ClearRequests();
    // Turns the lookup on and passes credentials, which are needed by both the lookup and the
    // create request.
    auto [resp, err] =
        NewClient()->ServiceCreate(base::Background(), k.spec, {.EncodedRegistryAuth = "creds", .QueryRegistry = true});
    ASSERT_FALSE(err) << k.name << ": " << err.Message();
    EXPECT_EQ(resp.Warnings, std::vector<std::string>{"from engine"}) << k.name;
    auto tmpl = SentTemplate();
    EXPECT_EQ(tmpl["ContainerSpec"]["Image"], JSONValue("\"" + k.want_image + "\"")) << k.name;
    // The "ARM" entry keeps its OS but loses its architecture, while "amd64" keeps both. Order
    // follows the engine's answer.
    EXPECT_EQ(tmpl["Placement"], JSONValue(R"({"Platforms":[{"OS":"linux"},{"Architecture":"amd64","OS":"linux"}]})"))
        << k.name;
    auto lookups = srv->RequestsTo(k.want_lookup);
    // An ASSERT, since the next line reads the first element. The exact count also shows that the
    // image is asked for only once.
    ASSERT_EQ(lookups.size(), 1u) << k.name;
    EXPECT_EQ(lookups[0].header.Get("X-Registry-Auth"), "creds");
    // The same credentials have to reach the create request too, not just the lookup.
    EXPECT_EQ(srv->RequestsTo("/services/create").at(0).header.Get("X-Registry-Auth"), "creds");
  }
}

// A lookup is a help, not a condition: when it gives no digest the service is still created with
// the tagged image, and the caller learns of it from a warning.
TEST_P(ServiceTest, AFailedLookupStillCreatesTheServiceWithAWarning) {
  // The full text is spelled out with its line breaks. It names the image twice, with the default
  // tag already added, so "hello-world" appears as "hello-world:latest".
  const std::string warning =
      "image hello-world:latest could not be accessed on a registry to record\n"
      "its digest. Each node will access hello-world:latest independently,\n"
      "possibly leading to different nodes running different\n"
      "versions of the image.\n";
  struct Case {
    std::string name, version;
  } cases[] = {
      {"the registry refuses", "1.51"},
      {"the engine is too old to ask", "1.29"},
  };
  // The refusal serves the 1.51 case. Both cases must end with the same warning and the same
  // template.
  srv->Reply("GET", "/distribution/{image:.+}/json", engineserver::ErrorJSON(401, "unauthorized"));
  for (const auto& k : cases) {
    srv->ClearRequests();
    auto [resp, err] = NewClient({WithVersion(k.version)})
                           ->ServiceCreate(base::Background(), WithImage("hello-world"), {.QueryRegistry = true});
    ASSERT_FALSE(err) << k.name << ": " << err.Message();
    // The client's warning comes after the engine's. The extra parentheses keep the comma inside
    // the braces from being taken as a macro argument separator.
    EXPECT_EQ(resp.Warnings, (std::vector<std::string>{"from engine", warning})) << k.name;
    // There is a tag but no digest, and no Placement either, so a failed lookup leaves no partial
    // result in the template.
    EXPECT_EQ(SentTemplate(), JSONValue(R"({"ContainerSpec":{"Image":"hello-world:latest"},"ForceUpdate":0})"))
        << k.name;
  }
}

// The warning is made before the request is sent but added after the answer is decoded. A decoding
// error must not lose it, because the service may exist by then.
TEST_P(ServiceTest, TheWarningIsAddedEvenWhenTheAnswerDoesNotDecode) {
  // "Warnings" is a string where a list is expected, so decoding fails even though the status is
  // 201.
  srv->Reply("POST", "/services/create", engineserver::JSON(201, R"({"ID":"svc1","Warnings":"not a list"})"));
  auto [resp, err] =
      NewClient({WithVersion("1.29")})->ServiceCreate(base::Background(), WithImage("a"), {.QueryRegistry = true});
  EXPECT_TRUE(err);
  // Only the client's warning is there, as the engine's was not a list. The size is asserted
  // before the first element is read.
  ASSERT_EQ(resp.Warnings.size(), 1u);
  EXPECT_TRUE(resp.Warnings[0].starts_with("image a:latest could not be accessed")) << resp.Warnings[0];
}

// 1.29 and 1.30 stand on the two sides of the limit, so an off-by-one in the version check would
// fail one of them.
TEST_P(ServiceTest, CreateNamesTheClientVersionInAHeaderOnlyBelow130) {
  struct Case {
    std::string version;
    bool want_header;
  } cases[] = {{"1.29", true}, {"1.30", false}, {"1.51", false}};
  for (const auto& k : cases) {
    srv->ClearRequests();
    auto [resp, err] = NewClient({WithVersion(k.version)})->ServiceCreate(base::Background(), WithImage("a"), {});
    ASSERT_FALSE(err) << k.version;
    auto sent = srv->RequestsTo("/services/create").at(0);
    EXPECT_EQ(sent.header.Has("Version"), k.want_header) << k.version;
    if (k.want_header) {
      EXPECT_EQ(sent.header.Get("Version"), k.version);
    }
    // Without credentials the header has to be missing altogether, not present with an empty
    // value.
    EXPECT_FALSE(sent.header.Has("X-Registry-Auth")) << k.version;
  }
}

// The version header depends on the negotiated version, so the ping has to come before the headers
// are made.
TEST_P(ServiceTest, CreateNegotiatesFirstAndStopsWhenThePingFails) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.29"));
  auto [resp, err] = NewClient({WithAPIVersionNegotiation()})->ServiceCreate(base::Background(), WithImage("a"), {});
  ASSERT_FALSE(err) << err.Message();
  // No version was given to the client, so 1.29 can only come from the ping, and the header shows
  // it was known in time.
  EXPECT_EQ(srv->RequestsTo("/services/create").at(0).header.Get("Version"), "1.29");

  // From here on the ping fails. The recorded requests are cleared as well, or the create from the
  // first half would make the last check fail.
  srv->Reply("", "/_ping", engineserver::ErrorJSON(500, "down"));
  srv->ClearRequests();
  // A new client is used, so the version settled in the first half plays no part and a new ping is
  // needed.
  auto [none, perr] = NewClient({WithAPIVersionNegotiation()})->ServiceCreate(base::Background(), WithImage("a"), {});
  EXPECT_TRUE(IsInternal(perr)) << perr.Message();
  EXPECT_TRUE(srv->RequestsTo("/services/create").empty());
}

// Unlike create, update does not fill in an empty container spec: the first case sends a template
// with ForceUpdate alone.
TEST_P(ServiceTest, UpdateSendsItsQueryAndPreparesTheSpecWithoutADefaultContainer) {
  // A null list of warnings has to decode to an empty one without an error.
  srv->Reply("POST", "/services/{id}/update", engineserver::JSON(200, R"({"Warnings":null})"));
  // The list of platforms is empty, so the template wanted in the lookup case has no Placement.
  AnswerDistribution(R"({"Descriptor":{"digest":")" + kDigest + R"("},"Platforms":[]})");
  auto c = NewClient();
  struct Case {
    std::string name;
    drove::ServiceSpec spec;
    drove::ServiceUpdateOptions options;
    std::string want_query, want_template;
  } cases[] = {
      {"no container spec stays without one", {}, {}, "version=5", R"({"ForceUpdate":0})"},
      {"rollback and credentials source",
       WithImage("web"),
       {.RegistryAuthFrom = "previous-spec", .Rollback = "previous"},
       "registryAuthFrom=previous-spec&rollback=previous&version=5",
       R"({"ContainerSpec":{"Image":"web:latest"},"ForceUpdate":0})"},
      {"a lookup pins the digest",
       WithImage("web"),
       {.EncodedRegistryAuth = "creds", .QueryRegistry = true},
       "version=5",
       R"({"ContainerSpec":{"Image":"web:latest@)" + kDigest + R"("},"ForceUpdate":0})"},
  };
  for (const auto& k : cases) {
    srv->ClearRequests();
    // The ID has spaces around it, and the request is later looked for under "svc1", which shows
    // that it is trimmed before it goes into the path. Index 5 becomes "version=5" in the query.
    auto [resp, err] = c->ServiceUpdate(base::Background(), " svc1 ", {.Index = 5}, k.spec, k.options);
    ASSERT_FALSE(err) << k.name << ": " << err.Message();
    EXPECT_TRUE(resp.Warnings.empty()) << k.name;
    auto sent = srv->RequestsTo("/services/svc1/update");
    ASSERT_EQ(sent.size(), 1u) << k.name;
    // The parameters are in order of their names: registryAuthFrom, rollback, version. The lookup
    // case has "version=5" only, as credentials travel in a header and the lookup is the client's
    // own work.
    EXPECT_EQ(sent[0].raw_query, k.want_query) << k.name;
    EXPECT_EQ(JSONValue(sent[0].body)["TaskTemplate"], JSONValue(k.want_template)) << k.name;
    // In the cases without credentials this compares with an empty string.
    EXPECT_EQ(sent[0].header.Get("X-Registry-Auth"), k.options.EncodedRegistryAuth) << k.name;
  }

  // The runtime "container" does not fit a plugin spec. The same check as for create refuses it,
  // with the same message.
  auto [none, err] = c->ServiceUpdate(base::Background(), "svc1", {}, WithPlugin("p", "container"), {});
  EXPECT_EQ(err.Message(), "mismatched runtime with plugin spec");
  // An ID of spaces alone is empty once trimmed and is refused before the spec is looked at.
  auto [blank, berr] = c->ServiceUpdate(base::Background(), "  ", {}, {}, {});
  EXPECT_EQ(berr.Message(), "invalid service name or ID: value is empty");
}

// No distribution answer is registered here, so the lookup gets no digest and leaves a warning.
TEST_P(ServiceTest, UpdateAddsTheLookupWarningAfterTheEngines) {
  srv->Reply("POST", "/services/{id}/update", engineserver::JSON(200, R"({"Warnings":["w1"]})"));
  auto [resp, err] =
      NewClient()->ServiceUpdate(base::Background(), "svc1", {}, WithImage("web"), {.QueryRegistry = true});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(resp.Warnings.size(), 2u);
  // The engine's "w1" keeps the first place and the client's warning is appended to it.
  EXPECT_EQ(resp.Warnings[0], "w1");
  EXPECT_TRUE(resp.Warnings[1].starts_with("image web:latest could not be accessed")) << resp.Warnings[1];
}

TEST_P(ServiceTest, InspectListLogsAndRemoveSendTheirRequests) {
  const std::string inspect = R"({"ID":"svc1","Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":2}}}})";
  srv->Reply("GET", "/services/svc1", engineserver::JSON(200, inspect));
  srv->Reply("GET", "/services", engineserver::JSON(200, R"([{"ID":"svc1","ServiceStatus":{"RunningTasks":2}}])"));
  srv->Reply("GET", "/services/{id}/logs", engineserver::Text(200, "hello\n"));
  srv->Reply("DELETE", "/services/{id}", engineserver::Status(200));
  const auto ctx = base::Background();
  auto c = NewClient();

  // Both values are tried because the parameter is sent even when it is false, and not left out.
  for (bool defaults : {false, true}) {
    srv->ClearRequests();
    auto [svc, raw, err] = c->ServiceInspectWithRaw(ctx, "svc1", {.InsertDefaults = defaults});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(svc.Spec.Name, "web");
    EXPECT_EQ(svc.Spec.Mode.Replicated->Replicas, 2u);
    // The raw result has to be the engine's body byte for byte, not the decoded service encoded
    // again.
    EXPECT_EQ(raw, inspect);
    EXPECT_EQ(srv->RequestsTo("/services/svc1").at(0).raw_query,
              defaults ? "insertDefaults=true" : "insertDefaults=false");
  }

  drove::ServiceListOptions list{.Status = true};
  list.Filters.Add("mode", "replicated");
  auto [services, lerr] = c->ServiceList(ctx, list);
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(services.at(0).ServiceStatus->RunningTasks, 2u);
  // The filters are percent-encoded JSON, here {"mode":{"replicated":true}}. Each value is a key
  // with true beside it.
  EXPECT_EQ(srv->RequestsTo("/services").at(0).raw_query,
            "filters=%7B%22mode%22%3A%7B%22replicated%22%3Atrue%7D%7D&status=true");

  auto logs = c->ServiceLogs(ctx, "svc1", {.ShowStdout = true});
  // Asserted first, because the body is reached by dereferencing the result. The reader stays open
  // after the call, so the test reads it to the end and closes it.
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  auto text = base::ReadAll(**logs);
  (*logs)->Close().Ignore();
  EXPECT_EQ(text.value_or(""), "hello\n");
  // An unset Tail is still sent, as an empty "tail=", while streams that were not asked for are
  // left out.
  EXPECT_EQ(srv->RequestsTo("/services/svc1/logs").at(0).raw_query, "stdout=1&tail=");

  ASSERT_FALSE(c->ServiceRemove(ctx, "svc1"));
  // Inspect used the same path and its last GET is still recorded, so the removal is the last
  // entry, not the first.
  EXPECT_EQ(srv->RequestsTo("/services/svc1").back().method, "DELETE");
}

TEST_P(ServiceTest, LogsWithAnUnreadableSinceFailBeforeSending) {
  // "yesterday" is neither a time nor a duration. The message shows both parts: the prefix added
  // by ServiceLogs and the parser's own error after it.
  auto logs = NewClient()->ServiceLogs(base::Background(), "svc1", {.Since = "yesterday"});
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().Message(),
            "invalid value for \"since\": failed to parse value as time or duration: \"yesterday\"");
  // The options are turned into a query before the request, so the server sees nothing.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(ServiceTest, BlankIdsFailBeforeSending) {
  auto c = NewClient();
  const auto ctx = base::Background();
  // An empty string, a space and a tab are tried, one for each operation. Inspect returns three
  // values with the error last, hence index 2.
  base::Error errs[] = {std::get<2>(c->ServiceInspectWithRaw(ctx, "", {})), c->ServiceRemove(ctx, " "),
                        c->ServiceLogs(ctx, "\t", {}).error()};
  for (const auto& err : errs) {
    EXPECT_TRUE(IsInvalidParameter(err));
    EXPECT_EQ(err.Message(), "invalid service name or ID: value is empty");
  }
  // A blank ID would otherwise make a path such as "/services/", which names no service.
  EXPECT_TRUE(srv->Requests().empty());
}

}  // namespace
}  // namespace engine::client
