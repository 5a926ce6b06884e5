/*
 * Checks the JSON forms of the container records against a stored inspect answer and short
 * literals. Decoding goes through RoundTrip, which fills a record and returns it encoded again, or
 * straight through json::Unmarshal, whose error tests true on failure, so ASSERT_FALSE there means
 * success. Results are compared as parsed values where only content matters, and as text where key
 * names, order, nulls or escapes are the point. The tests share no state, so they can run in any
 * order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/container/records_testing.h"

namespace engine::api::types::container {
namespace {

namespace json = base::json;
using record_tests::FirstDifference;
using record_tests::Parse;
using record_tests::ReadTestdata;
using record_tests::RoundTrip;

// Compares parsed trees rather than text, so the fixture's spacing plays no part. FirstDifference
// gives empty text when both sides agree.
TEST(InspectResponse, SurvivesDecodeAndEncodeWithEveryKey) {
  const std::string fixture = ReadTestdata("inspect_running.json");
  InspectResponse c;
  const std::string again = RoundTrip(fixture, &c);
  EXPECT_EQ(FirstDifference(Parse(fixture), Parse(again)), "");
}

TEST(InspectResponse, DecodesIntoTheInlineGroups) {
  InspectResponse c;
  RoundTrip(ReadTestdata("inspect_running.json"), &c);

  EXPECT_EQ(c.ID.substr(0, 12), "4fa6e0f0c678");  // ContainerJSONBase, inline
  // ASSERT rather than EXPECT, because the next lines dereference the optional and must not run
  // when it is empty.
  ASSERT_TRUE(c.State.has_value());
  EXPECT_TRUE(c.State->Running);
  ASSERT_TRUE(c.State->Health.has_value());
  EXPECT_EQ(c.State->Health->Status, "healthy");
  EXPECT_EQ(c.State->Health->Log->at(0).Output, "ok <200> & done\n");

  ASSERT_TRUE(c.HostConfig.has_value());
  const HostConfig& hc = *c.HostConfig;
  EXPECT_EQ(hc.Memory, 536870912);  // Resources, inline
  EXPECT_EQ(hc.NanoCPUs, 1500000000);
  // The largest unsigned 64-bit value has to come through exactly; a signed field or a detour
  // through double could not hold it.
  EXPECT_EQ(hc.BlkioDeviceWriteIOps->at(0).Rate, UINT64_MAX);
  EXPECT_EQ(hc.ConsoleSize, (ConsoleSize{40, 120}));
  EXPECT_TRUE(hc.NetworkMode.IsBridge());
  EXPECT_TRUE(hc.RestartPolicy.IsOnFailure());
  EXPECT_EQ(hc.RestartPolicy.MaximumRetryCount, 3);
  EXPECT_EQ(hc.PortBindings->at("80/tcp").at(0).HostPort, "8080");
  EXPECT_EQ(hc.Mounts.at(0).BindOptions->Propagation, "rprivate");
  // 1023 is 01777 in octal.
  EXPECT_EQ(hc.Mounts.at(3).TmpfsOptions->Mode, 1023u);
  EXPECT_EQ(hc.Ulimits->at(0).String(), "nofile=1024:65536");
  EXPECT_EQ(hc.Init, std::optional<bool>(true));
  // No value is distinct from a setting of 0, which would be present.
  EXPECT_FALSE(hc.MemorySwappiness.has_value());
  EXPECT_EQ(hc.PidsLimit, std::optional<int64_t>(512));

  ASSERT_TRUE(c.Config.has_value());
  EXPECT_EQ(c.Config->StopTimeout, std::optional<int64_t>(0));
  // The port range is one key; it is not expanded into three ports.
  EXPECT_EQ(c.Config->ExposedPorts.count(connections::nat::Port("9000-9002/udp")), 1u);
  EXPECT_EQ(c.Config->Healthcheck->StartInterval, 2000000000);

  ASSERT_TRUE(c.NetworkSettings.has_value());
  const NetworkSettings& ns = *c.NetworkSettings;
  EXPECT_EQ(ns.SandboxID, "c0ffee5a1d2b");  // NetworkSettingsBase, inline
  EXPECT_EQ(ns.IPAddress, "172.17.0.2");    // DefaultNetworkSettings, inline
  // A port without host bindings keeps its key and has an empty list, so at() finds it.
  EXPECT_TRUE(ns.Ports->at("9000-9002/udp").empty());
  // Each network's endpoint is optional: "backend" holds one, while "detached" below is a key that
  // exists without a value.
  const auto& backend = ns.Networks->at("backend");
  ASSERT_TRUE(backend.has_value());
  EXPECT_EQ(backend->IPAMConfig->IPv4Address, "10.5.0.20");
  // Validate returns an error, so false means the addresses were accepted.
  EXPECT_FALSE(backend->IPAMConfig->Validate());
  EXPECT_FALSE(ns.Networks->at("detached").has_value());
  ASSERT_TRUE(c.ImageManifestDescriptor.has_value());
  // The descriptor is kept as raw JSON text, which is why the search includes the fixture's space
  // after the colon.
  EXPECT_NE(c.ImageManifestDescriptor->bytes.find("\"size\": 1778"), std::string::npos);
}

// Keys without a field are dropped both at the top level and inside Config, so a round trip
// through these records is not lossless for unknown input.
TEST(InspectResponse, EscapesHtmlAndDropsUnknownKeys) {
  const std::string text =
      R"({"Id":"x","Unknown":{"a":1},"Config":{"Image":"a","Labels":{"k":"<b>&"},"Future":true}})";
  const std::string again = RoundTrip<InspectResponse>(text);
  EXPECT_EQ(again.find("Unknown"), std::string::npos);
  EXPECT_EQ(again.find("Future"), std::string::npos);
  EXPECT_NE(again.find(R"("k":"\u003cb\u003e\u0026")"), std::string::npos) << again;
}

// Lower-case keys reach their fields at the top level, in nested records, and in the inline
// Resources group ("memory").
TEST(InspectResponse, MatchesKeysWithoutRegardToCase) {
  InspectResponse c;
  ASSERT_FALSE(json::Unmarshal(R"({"id":"abc","state":{"running":true},"hostconfig":{"memory":5}})", &c));
  EXPECT_EQ(c.ID, "abc");
  EXPECT_TRUE(c.State->Running);
  EXPECT_EQ(c.HostConfig->Memory, 5);
}

// Pins which empty fields vanish and which are written. OmitEmpty drops the key; an absent
// optional without it becomes null, as MemorySwappiness does while Init disappears.
TEST(HostConfig, EmptyOmitsMountsAndAnnotationsButKeepsBindsAsNull) {
  auto text = json::Marshal(HostConfig{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("\"Mounts\""), std::string::npos);
  EXPECT_EQ(text->find("\"Annotations\""), std::string::npos);
  EXPECT_EQ(text->find("\"KernelMemory\""), std::string::npos);
  EXPECT_EQ(text->find("\"Init\""), std::string::npos);
  EXPECT_NE(text->find(R"("Binds":null)"), std::string::npos);
  // ConsoleSize is a plain member here, so zeros are written; the exec records make it optional
  // and omit it when absent.
  EXPECT_NE(text->find(R"("ConsoleSize":[0,0])"), std::string::npos);
  EXPECT_NE(text->find(R"("PortBindings":null)"), std::string::npos);
  EXPECT_NE(text->find(R"("MemorySwappiness":null)"), std::string::npos);
  EXPECT_NE(text->find(R"("RestartPolicy":{"Name":"","MaximumRetryCount":0})"), std::string::npos);
  // The resource fields sit between Isolation and the mounts, at this level.
  EXPECT_LT(text->find("\"Isolation\""), text->find("\"CpuShares\""));
  // Measured against MaskedPaths because the empty Mounts list, which comes first after the
  // resources, is not written.
  EXPECT_LT(text->find("\"IOMaximumBandwidth\""), text->find("\"MaskedPaths\""));
  EXPECT_EQ(text->find("Resources"), std::string::npos);
}

// The size is preset to {7, 9} so that a number set to zero can be told from one left alone: [24]
// gives {24, 0}, while null keeps {7, 9}.
TEST(HostConfig, ConsoleSizeReadsShortAndLongLists) {
  struct Case {
    const char* json;
    ConsoleSize want;
  };
  const Case cases[] = {{R"({"ConsoleSize":[24,80]})", {24, 80}},
                        {R"({"ConsoleSize":[24]})", {24, 0}},
                        {R"({"ConsoleSize":[24,80,3]})", {24, 80}},
                        {R"({"ConsoleSize":null})", {7, 9}}};
  for (const auto& c : cases) {
    HostConfig hc;
    hc.ConsoleSize = {7, 9};
    ASSERT_FALSE(json::Unmarshal(c.json, &hc)) << c.json;
    EXPECT_EQ(hc.ConsoleSize, c.want) << c.json;
  }
}

TEST(Config, StopTimeoutAbsentDiffersFromZero) {
  Config cfg;
  cfg.Image = "alpine";
  auto absent = json::Marshal(cfg);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->find("StopTimeout"), std::string::npos);

  // An optional holding 0 is not empty, so the key is written; testing the number instead of its
  // presence would lose an explicit zero.
  cfg.StopTimeout = 0;
  auto zero = json::Marshal(cfg);
  ASSERT_TRUE(zero.ok());
  EXPECT_NE(zero->find(R"("StopTimeout":0)"), std::string::npos);
}

// Matches the whole text, so it fixes the key order as well; adding or moving a field in Config's
// record means updating this string.
TEST(Config, OmitsEmptyOptionalFieldsAndWritesTheOthers) {
  auto text = json::Marshal(Config{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,)"
            R"("AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":null,)"
            R"("Image":"","Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null})");
}

// A present but default Config still writes its keys, such as an empty Hostname, whereas an absent
// one adds nothing and the request becomes {}.
TEST(CreateRequest, PutsConfigFieldsAtTheTopAndLeavesOutAbsentParts) {
  CreateRequest only_image;
  only_image.Config = Config{};
  only_image.Config->Image = "alpine:3.20";
  auto text = json::Marshal(only_image);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("Image":"alpine:3.20")"), std::string::npos);
  EXPECT_NE(text->find(R"("Hostname":"")"), std::string::npos);
  EXPECT_EQ(text->find("HostConfig"), std::string::npos);
  EXPECT_EQ(text->find("NetworkingConfig"), std::string::npos);
  // The quotes make this match the exact key, not the tail of a longer one such as "HostConfig".
  EXPECT_EQ(text->find("\"Config\""), std::string::npos);

  auto nothing = json::Marshal(CreateRequest{});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, "{}");
}

TEST(CreateRequest, SurvivesDecodeAndEncode) {
  const std::string text =
      R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":true,"AttachStderr":true,)"
      R"("ExposedPorts":{"80/tcp":{}},"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":["A=1"],)"
      R"("Cmd":["sh","-c","sleep 1"],"Image":"alpine","Volumes":null,"WorkingDir":"","Entrypoint":null,)"
      R"("OnBuild":null,"Labels":{"a":"b"},)"
      R"("HostConfig":{"Binds":null,"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]},"Memory":1},)"
      R"("NetworkingConfig":{"EndpointsConfig":{"net1":{"Aliases":["a"],"MacAddress":"02:42:00:00:00:01"}}}})";
  CreateRequest req;
  const std::string again = RoundTrip(text, &req);
  ASSERT_TRUE(req.Config.has_value());
  EXPECT_EQ(req.Config->Image, "alpine");
  EXPECT_EQ(req.HostConfig->Memory, 1);
  EXPECT_EQ(req.NetworkingConfig->EndpointsConfig->at("net1")->Aliases->at(0), "a");
  // The host configuration's and network's own defaults are added; every key
  // of the request comes back with its value.
  const json::Value want = Parse(text), got = Parse(again);
  // Walks the keys of the request, not of the result, so keys added by encoding do not count as
  // differences. The two nested records are skipped because they gain defaults such as
  // "Privileged":false.
  for (const auto& [k, v] : want.AsObject()) {
    if (k == "HostConfig" || k == "NetworkingConfig") continue;
    EXPECT_EQ(FirstDifference(v, *got.Find(k), k), "");
  }
  EXPECT_EQ(*got.Find("HostConfig")->Find("PortBindings"), *want.Find("HostConfig")->Find("PortBindings"));
}

// Modes are plain JSON strings, and the queries interpret them afterwards; "Default" counts as
// default because Isolation ignores case.
TEST(HostConfig, ModesTravelAsTheirText) {
  HostConfig hc;
  ASSERT_FALSE(json::Unmarshal(
      R"({"NetworkMode":"container:db","IpcMode":"shareable","PidMode":"host","Isolation":"Default"})", &hc));
  EXPECT_EQ(hc.NetworkMode.ConnectedContainer(), "db");
  EXPECT_TRUE(hc.IpcMode.IsShareable());
  EXPECT_TRUE(hc.PidMode.IsHost());
  EXPECT_TRUE(hc.Isolation.IsDefault());

  HostConfig bad;
  // The number is a type error that Unmarshal reports at the end, without stopping: NetworkMode
  // stays empty and the later key is still decoded.
  EXPECT_TRUE(json::Unmarshal(R"({"NetworkMode":5,"Privileged":true})", &bad));
  EXPECT_TRUE(bad.NetworkMode.empty());
  EXPECT_TRUE(bad.Privileged);  // the rest is still read
}

}  // namespace
}  // namespace engine::api::types::container
