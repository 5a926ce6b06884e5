/*
 * Checks what ContainerCreate sends, refuses and leaves alone at different API versions.
 * WebContainer builds an input that its version accepts, Create sends it through a client pinned
 * to that version, and the tests compare the recorded request or the returned error. SetUp scripts
 * a successful create answer, which a test can replace with a later Reply. Loops that expect no
 * request clear the record first, because requests add up across cases. The last two tests use
 * version negotiation instead, so there the answer to the ping decides which gates apply.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"

namespace engine::client {
namespace {

namespace container = api::types::container;
namespace mount = api::types::mount;
namespace network = api::types::network;
using namespace std::chrono_literals;

// What a caller hands to ContainerCreate.
struct CreateInput {
  // Create passes the addresses of config, host and net, so these three records reach
  // ContainerCreate even when they hold only defaults.
  container::Config config;
  container::HostConfig host;
  network::NetworkingConfig net;
  // Absent and empty differ: an absent platform becomes a null pointer and skips the 1.41 gate,
  // while an all-empty one is still gated.
  std::optional<Platform> platform;
};

// A realistic web container, with the features each version can take.
CreateInput WebContainer(const std::string& version) {
  using api::types::versions::LessThan;
  // The settings that every version accepts come first. Those behind a version gate are added at
  // the end.
  CreateInput in;
  auto& c = in.config;
  c.Hostname = "web";
  c.User = "app";
  c.AttachStdout = c.AttachStderr = true;
  c.ExposedPorts = {{"80/tcp"}};
  // The characters <, > and & make the JSON encoder's treatment of them part of the byte-for-byte
  // body comparison.
  c.Env = std::vector<std::string>{"MODE=test", "GREETING=<hi>&bye"};
  c.Cmd = api::types::strslice::StrSlice{"nginx", "-g", "daemon off;"};
  c.Healthcheck = container::HealthcheckConfig{
      .Test = {"CMD", "curl", "-f", "http://localhost/"}, .Interval = 30'000'000'000, .Timeout = 5'000'000'000,
      .Retries = 3};
  c.Image = "nginx:1.27";
  c.Volumes = std::map<std::string, container::Empty>{{"/data", {}}};
  c.WorkingDir = "/srv";
  // Set for every version. ContainerCreate clears it in the body from 1.44 on, but the caller's
  // record has to keep it.
  c.MacAddress = "02:42:ac:11:00:02";
  c.Labels = std::map<std::string, std::string>{{"app", "web"}, {"tier", "front"}};
  c.StopSignal = "SIGQUIT";

  auto& h = in.host;
  h.Binds = std::vector<std::string>{"/src:/app:ro"};
  h.LogConfig = {"json-file", std::map<std::string, std::string>{{"max-size", "10m"}}};
  h.NetworkMode = "bridge";
  h.PortBindings = connections::nat::PortMap{{"80/tcp", {{"127.0.0.1", "8080"}}}};
  h.RestartPolicy = {"on-failure", 3};
  h.AutoRemove = true;
  h.ConsoleSize = {24, 80};
  // Mixed spellings with one duplicate: the body must carry the normalised list while this record
  // keeps the raw one.
  h.CapAdd = api::types::strslice::StrSlice{"net_admin", "CAP_NET_ADMIN", "sys_time", "all"};
  h.CapDrop = api::types::strslice::StrSlice{"mknod"};
  h.Tmpfs = {{"/run", "rw,size=64m"}};
  // This is 536870912 and is computed as an int before the assignment. A value such as 2048 << 20
  // would no longer fit a 32-bit int.
  h.Memory = 512 << 20;
  // Reaches the body at 1.40 and 1.41 only; at other versions the clean-up sets it to zero.
  h.KernelMemory = 1000;
  h.Ulimits = std::vector<units::Ulimit>{{"nofile", 2048, 1024}};
  mount::Mount cache{.Type = "bind", .Source = "/var/cache/web", .Target = "/cache"};
  // No version gate looks at these two options, so they can be set for every version.
  cache.BindOptions = mount::BindOptions{.CreateMountpoint = true, .ReadOnlyNonRecursive = true};
  h.Mounts.push_back(cache);
  h.Init = true;

  // The optional map has to exist before it is indexed, since dereferencing an empty optional is
  // undefined. One of its two endpoints has no settings, which the MAC address gate must step
  // over.
  in.net.EndpointsConfig.emplace();
  network::EndpointSettings front;
  front.IPAMConfig = network::EndpointIPAMConfig{.IPv4Address = "172.20.0.5"};
  front.Aliases = std::vector<std::string>{"web"};
  (*in.net.EndpointsConfig)["front"] = front;
  (*in.net.EndpointsConfig)["back"] = std::nullopt;

  // From here on, each setting is added at the first version whose gate lets it through. One
  // version lower and ContainerCreate would refuse the whole input.
  if (!LessThan(version, "1.25")) c.StopTimeout = 10;
  // push_back copied the mount, so the change goes through Mounts[0]; changing cache here would
  // have no effect on the input.
  if (!LessThan(version, "1.40")) h.Mounts[0].BindOptions->NonRecursive = true;
  if (!LessThan(version, "1.41")) in.platform = Platform{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};
  if (!LessThan(version, "1.44")) {
    c.Healthcheck->StartInterval = 2'000'000'000;
    (*in.net.EndpointsConfig)["front"]->MacAddress = "02:42:ac:14:00:05";
    // Appended as a second mount, so index 0 still refers to the cache mount that other tests
    // alter.
    mount::Mount ro{.Type = "bind", .Source = "/etc/web", .Target = "/etc/web", .ReadOnly = true};
    ro.BindOptions = mount::BindOptions{.ReadOnlyForceRecursive = true};
    h.Mounts.push_back(ro);
  }
  return in;
}

class ContainerCreateTest : public ContainerTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because it provides srv. The pointer can still be null
    // afterwards, hence the test before it is used.
    ContainerTest::SetUp();
    if (srv) srv->Reply("POST", "/containers/create", engineserver::JSON(201, R"({"Id":"c0ffee","Warnings":[]})"));
  }

  // The client is pinned to version, so the gates and clean-ups see exactly that one. The pointers
  // refer into in and need to be valid only for this call.
  std::pair<container::CreateResponse, base::Error> Create(const std::string& version, const CreateInput& in,
                                                           std::string_view name = "") {
    auto cli = NewClient({WithVersion(version)});
    return cli->ContainerCreate(base::Background(), &in.config, &in.host, &in.net,
                                in.platform ? &*in.platform : nullptr, name);
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerCreateTest, ::testing::Values(true, false), ListenerName);

TEST_P(ContainerCreateTest, SendsTheBodyEachVersionReadsAndLeavesTheCallersRecordsAlone) {
  struct Case {
    // The platform column holds the query text to expect, and is empty below 1.41, where
    // WebContainer sets no platform. The versions stand on both sides of the steps at 1.25, 1.40,
    // 1.42 and 1.44.
    std::string version, golden, platform;
  } cases[] = {
      {"1.24", "create_v1.24.json", ""},
      {"1.39", "create_v1.39.json", ""},
      {"1.40", "create_v1.40.json", ""},
      {"1.42", "create_v1.42.json", "linux/arm64/v8"},
      {"1.43", "create_v1.43.json", "linux/arm64/v8"},
      {"1.44", "create_v1.44.json", "linux/arm64/v8"},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    const CreateInput in = WebContainer(c.version);
    // A full copy to compare with afterwards. At 1.44, for example, the MAC address is cleared in
    // the body, and doing that on the caller's config would show up here.
    const CreateInput before = in;
    auto [resp, err] = Create(c.version, in, "web-1");
    ASSERT_FALSE(err) << c.version << ": " << err.Message();
    EXPECT_EQ(resp.ID, "c0ffee");

    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v" + c.version + "/containers/create");
    EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
    std::map<std::string, std::string> want{{"name", "web-1"}};
    if (!c.platform.empty()) want["platform"] = c.platform;
    EXPECT_EQ(QueryMap(req.query), want) << c.version;
    // The comparison is on bytes, so key order, escaping, left-out fields and the final newline
    // all count.
    EXPECT_EQ(req.body, ReadTestdata(c.golden)) << c.version;

    EXPECT_EQ(in.config, before.config) << c.version;
    EXPECT_EQ(in.host, before.host) << c.version;
    EXPECT_EQ(in.net, before.net) << c.version;
  }
}

TEST_P(ContainerCreateTest, AFeatureTheVersionLacksFailsBeforeAnythingIsSent) {
  struct Case {
    std::string name, version;
    // Changes one thing in an input that is otherwise valid for the version, so the error can come
    // only from that change. A stop timeout of 0 and an all-empty platform show that being present
    // is what counts, not the value.
    std::function<void(CreateInput&)> ask;
    std::string err;
  } cases[] = {
      {"stop timeout 0", "1.24", [](CreateInput& in) { in.config.StopTimeout = 0; },
       R"("stop timeout" requires API version 1.25, but the Velkor daemon API version is 1.24)"},
      {"an all-empty platform", "1.40", [](CreateInput& in) { in.platform = Platform{}; },
       R"("specify container image platform" requires API version 1.41, but the Velkor daemon API version is 1.40)"},
      {"health-check start interval", "1.43",
       [](CreateInput& in) { in.config.Healthcheck->StartInterval = 1'000'000'000; },
       R"("specify health-check start interval" requires API version 1.44, but the Velkor daemon API version is 1.43)"},
      {"per-network MAC address", "1.43",
       [](CreateInput& in) { (*in.net.EndpointsConfig)["front"]->MacAddress = "02:42:ac:14:00:05"; },
       R"("specify mac-address per network" requires API version 1.44, but the Velkor daemon API version is 1.43)"},
      {"force-recursive read-only bind", "1.43",
       [](CreateInput& in) { in.host.Mounts[0].BindOptions->ReadOnlyForceRecursive = true; },
       "bind-recursive=readonly requires API v1.44 or later"},
      {"non-recursive bind", "1.39", [](CreateInput& in) { in.host.Mounts[0].BindOptions->NonRecursive = true; },
       "bind-recursive=disabled requires API v1.40 or later"},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    CreateInput in = WebContainer(c.version);
    // At 1.43 the first mount already has NonRecursive set, which is allowed from 1.40 on, so the
    // refusal there is due to ReadOnlyForceRecursive alone.
    c.ask(in);
    auto [resp, err] = Create(c.version, in);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // An error comes with a default response, never a partly filled one.
    EXPECT_EQ(resp, container::CreateResponse{}) << c.name;
    EXPECT_TRUE(srv->Requests().empty()) << c.name;
  }
}

// Three independent rules share the table: AutoRemove is turned off below 1.25, KernelMemory is
// kept at 1.40 and 1.41, and a linux platform zeroes ConsoleSize below 1.42.
TEST_P(ContainerCreateTest, CleansUpTheHostConfigurationForTheVersion) {
  struct Case {
    std::string version;
    // True only from 1.41 on, because the gate refuses a platform at lower versions. That leaves
    // 1.41 as the one version in the table where the console size is zeroed.
    bool linux_platform;
    bool kernel_memory;  // "KernelMemory" sent
    std::string console_size;
    bool auto_remove;
  } cases[] = {
      {"1.24", false, false, "[24,80]", false}, {"1.25", false, false, "[24,80]", true},
      {"1.39", false, false, "[24,80]", true},  {"1.40", false, true, "[24,80]", true},
      {"1.41", false, true, "[24,80]", true},   {"1.41", true, true, "[0,0]", true},
      {"1.42", true, false, "[24,80]", true},   {"1.43", false, false, "[24,80]", true},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    CreateInput in;
    in.config.Image = "alpine";
    in.host.AutoRemove = true;
    in.host.KernelMemory = 1000;
    in.host.ConsoleSize = {24, 80};
    if (c.linux_platform) in.platform = Platform{.Architecture = "amd64", .OS = "linux"};
    auto [resp, err] = Create(c.version, in);
    ASSERT_FALSE(err) << c.version << ": " << err.Message();
    base::json::Value body;
    ASSERT_FALSE(base::json::Unmarshal(Last().body, &body));
    const base::json::Value* hc = body.Find("HostConfig");
    ASSERT_NE(hc, nullptr);
    // A zero limit is left out of the JSON, so the key's presence shows whether it was kept.
    // ConsoleSize and AutoRemove are written even when zero or false, so their lookups below are
    // used directly.
    EXPECT_EQ(hc->Find("KernelMemory") != nullptr, c.kernel_memory) << c.version;
    auto size = base::json::Marshal(*hc->Find("ConsoleSize"));
    EXPECT_EQ(*size, c.console_size) << c.version << " linux " << c.linux_platform;
    EXPECT_EQ(hc->Find("AutoRemove")->AsBool(), c.auto_remove) << c.version;
  }
}

// Names are upper-cased, prefixed, and only then compared: "cap_chown" and "Chown" both become
// "CAP_CHOWN" and count once. "ALL" takes no prefix and sorts ahead of the "CAP_" names.
TEST_P(ContainerCreateTest, NormalisesCapabilities) {
  struct Case {
    std::optional<api::types::strslice::StrSlice> given;
    std::string want;  // JSON of CapAdd
  } cases[] = {
      {api::types::strslice::StrSlice{"net_admin", "CAP_NET_ADMIN", "sys_time", "all"},
       R"(["ALL","CAP_NET_ADMIN","CAP_SYS_TIME"])"},
      {api::types::strslice::StrSlice{"cap_chown", "Chown"}, R"(["CAP_CHOWN"])"},
      {api::types::strslice::StrSlice{}, "null"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    CreateInput in;
    in.host.CapAdd = c.given;
    auto [resp, err] = Create("1.51", in);
    ASSERT_FALSE(err) << err.Message();
    base::json::Value body;
    ASSERT_FALSE(base::json::Unmarshal(Last().body, &body));
    // An empty list and an absent one both come out as a JSON null under a key that is still
    // there, so the lookup succeeds in each case.
    EXPECT_EQ(*base::json::Marshal(*body.Find("HostConfig")->Find("CapAdd")), c.want);
  }
}

// Empty platform parts leave no stray slashes, so an architecture alone gives "amd64". The
// all-empty platform passes the gate at 1.51 but adds no parameter. Unlike an identifier, the name
// is not trimmed: its spaces are sent as given.
TEST_P(ContainerCreateTest, SendsPlatformAndNameOnlyWhenThereIsText) {
  struct Case {
    std::optional<Platform> platform;
    std::string name;
    std::map<std::string, std::string> want;
  } cases[] = {
      {Platform{.Architecture = "arm64", .OS = "linux", .Variant = "v8"}, "", {{"platform", "linux/arm64/v8"}}},
      {Platform{.Architecture = "amd64"}, "", {{"platform", "amd64"}}},
      {Platform{}, "", {}},
      {std::nullopt, " spaced name ", {{"name", " spaced name "}}},
  };
  for (const auto& c : cases) {
    CreateInput in;
    in.platform = c.platform;
    auto [resp, err] = Create("1.51", in, c.name);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(QueryMap(Last().query), c.want);
  }
}

TEST_P(ContainerCreateTest, WithoutRecordsSendsAnEmptyObject) {
  auto cli = NewClient();
  auto [resp, err] = cli->ContainerCreate(base::Background(), nullptr, nullptr, nullptr, nullptr, "");
  ASSERT_FALSE(err) << err.Message();
  // Null records leave their parts out of the body instead of sending null, and the encoder ends
  // its output with a newline.
  EXPECT_EQ(Last().body, "{}\n");
}

TEST_P(ContainerCreateTest, ANameInUseIsAConflictThroughWrapping) {
  // Takes the place of the 201 answer scripted in SetUp.
  srv->Reply("POST", "/containers/create",
             engineserver::ErrorJSON(409, "Conflict. The container name \"/web-1\" is already in use"));
  CreateInput in = WebContainer("1.51");
  auto [resp, err] = Create("1.51", in, "web-1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Error response from daemon: Conflict. The container name \"/web-1\" is already in use");
  // The kind of the error must survive added context, so that callers can wrap it and still
  // recognise a conflict.
  EXPECT_TRUE(IsConflict(base::Wrap(err, "create self-check container")));
  EXPECT_EQ(resp, container::CreateResponse{});
}

TEST_P(ContainerCreateTest, NegotiatesFirstAndReturnsAFailedPing) {
  // ContainerCreate settles the version before the gates, so this failed ping is what the caller
  // gets back.
  srv->Reply("", "/_ping", engineserver::ErrorJSON(500, "engine starting"));
  auto cli = NewClient({WithAPIVersionNegotiation()});
  container::Config cfg;
  cfg.Image = "alpine";
  auto [resp, err] = cli->ContainerCreate(base::Background(), &cfg, nullptr, nullptr, nullptr, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInternal(err)) << err.Message();
  // The ping itself is recorded, so the check looks at the create route and not at the whole list.
  EXPECT_TRUE(srv->RequestsTo("/containers/create").empty());
}

TEST_P(ContainerCreateTest, GatesUseTheNegotiatedVersion) {
  // 1.40 is just below the platform gate. A client without options uses 1.51, as the request paths
  // in other tests show, and would pass it, so the error proves that the gate read the negotiated
  // version.
  srv->Reply("", "/_ping", engineserver::PingOK("1.40"));
  auto cli = NewClient({WithAPIVersionNegotiation()});
  Platform p{.Architecture = "amd64", .OS = "linux"};
  auto [resp, err] = cli->ContainerCreate(base::Background(), nullptr, nullptr, nullptr, &p, "");
  EXPECT_EQ(err.Message(),
            R"("specify container image platform" requires API version 1.41, but the Velkor daemon API version is 1.40)");
  EXPECT_TRUE(srv->RequestsTo("/containers/create").empty());
}

}  // namespace
}  // namespace engine::client
