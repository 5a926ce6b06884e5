/*
 * Checks the JSON form of the system records by sending values through Unmarshal and Marshal and
 * comparing what comes back. The Info fixture is compared as a parsed value, so its layout need
 * not match the written text, while Version and KeyValue are compared as exact text, which also
 * fixes the order of keys. Between them the tests pin which keys survive a round trip, which are
 * dropped and how empty fields are written.
 */
#include "engine/api/types/system/info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/codec.h"
#include "engine/api/types/system/version.h"

namespace engine::api::types::system {
namespace {

namespace json = base::json;

std::string ReadTestdata(const std::string& name) {
  // ctest runs each test program in its source folder.
  std::ifstream in("testdata/" + name);
  // EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in a
  // function that returns one. A missing file fails the test, but the caller still runs on.
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value Parse(std::string_view text) {
  json::Value v;
  auto err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

TEST(Info, PassesThroughWithEveryKeyAndValue) {
  const std::string fixture = ReadTestdata("info.json");
  Info info;
  // An Error converts to true when it holds a failure, so success is asserted with ASSERT_FALSE.
  ASSERT_FALSE(json::Unmarshal(fixture, &info));
  EXPECT_EQ(info.NGoroutines, 63);
  EXPECT_EQ(info.DriverStatus->at(1), (KeyValue{"Supports d_type", "true"}));
  EXPECT_EQ(info.RegistryConfig->InsecureRegistryCIDRs->at(1).String(), "127.0.0.0/8");
  EXPECT_EQ(info.Runtimes->at("custom").Args, (std::vector<std::string>{"--debug"}));
  EXPECT_EQ(info.GenericResources->at(0).DiscreteResourceSpec->Value, 2);
  auto again = json::Marshal(info);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Parse(*again), Parse(fixture)) << *again;
}

TEST(Info, DropsKeysItDoesNotHave) {
  Info info;
  ASSERT_FALSE(json::Unmarshal(R"({"Name":"a","BridgeNfIptables":true,"Future":{"x":1}})", &info));
  auto text = json::Marshal(info);
  ASSERT_TRUE(text.ok());
  json::Value v = Parse(*text);
  EXPECT_EQ(v.Find("BridgeNfIptables"), nullptr);
  EXPECT_EQ(v.Find("Future"), nullptr);
  EXPECT_EQ(v["Name"], json::Value("a"));
}

TEST(Info, WritesUnmarkedFieldsWhenEmptyAndLeavesOutTheMarkedOnes) {
  auto text = json::Marshal(Info{});
  ASSERT_TRUE(text.ok());
  json::Value v = Parse(*text);
  for (const char* key : {"DriverStatus", "Labels", "RegistryConfig", "GenericResources", "Runtimes",
                          "SecurityOptions", "CDISpecDirs", "Warnings"}) {
    // Present with null differs from absent: Find must give a pointer here before IsNull is called
    // through it, hence the ASSERT.
    ASSERT_NE(v.Find(key), nullptr) << key;
    EXPECT_TRUE(v.Find(key)->IsNull()) << key;
  }
  for (const char* key : {"ID", "NGoroutines", "NFd", "CpuCfsPeriod", "HttpProxy", "HttpsProxy", "Drove", "Plugins",
                          "ContainerdCommit", "OSVersion", "Isolation"}) {
    EXPECT_NE(v.Find(key), nullptr) << key;
  }
  // These keys must be missing altogether, not null.
  for (const char* key : {"SystemStatus", "KernelMemory", "KernelMemoryTCP", "CgroupVersion", "ProductLicense",
                          "DefaultAddressPools", "FirewallBackend", "DiscoveredDevices", "Containerd"}) {
    EXPECT_EQ(v.Find(key), nullptr) << key;
  }
  EXPECT_EQ(v["ContainerdCommit"], Parse(R"({"ID":""})"));
}

TEST(KeyValue, ReadsAPairFromListsOfAnyLength) {
  struct Case {
    std::string json;
    KeyValue want;
  } cases[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"(["a"])", {"a", ""}},
      {R"(["a","b","c"])", {"a", "b"}},
      {R"([])", {"", ""}},
  };
  for (const auto& c : cases) {
    // Both members start filled so that a slot the decoder leaves alone shows up: ["a"] must end
    // as {"a", ""}, not {"a", "old"}.
    KeyValue kv{"old", "old"};
    ASSERT_FALSE(json::Unmarshal(c.json, &kv)) << c.json;
    EXPECT_EQ(kv, c.want) << c.json;
  }
  auto text = json::Marshal(KeyValue{"Role", "primary"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"(["Role","primary"])");
}

TEST(KeyValue, AnotherKindOfValueIsATypeError) {
  std::vector<KeyValue> pairs;
  // The outer list is accepted; its element is an object, so BeginArray in JsonDecode refuses it,
  // and the error carries the type name passed there.
  base::Error err = json::Unmarshal(R"([{"a":"b"}])", &pairs);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("[2]string"), std::string::npos) << err.Message();
}

TEST(Version, WritesThePlatformAlwaysAndLeavesOutTheEmptyOptionalFields) {
  auto empty = json::Marshal(system::Version{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty,
            R"({"Platform":{"Name":""},"Version":"","ApiVersion":"","GitCommit":"","GoVersion":"","Os":"","Arch":""})");

  // Keys stand in the order of the QV_JSON_RECORD lists because the result is compared as text:
  // Components comes right after Platform, and runc has no Details since an empty map is left out.
  const std::string full =
      R"({"Platform":{"Name":"Velkor Engine - Community"},"Components":[{"Name":"Engine","Version":"27.1.1",)"
      R"("Details":{"ApiVersion":"1.46","Os":"linux"}},{"Name":"runc","Version":"1.1.13"}],"Version":"27.1.1",)"
      R"("ApiVersion":"1.46","MinAPIVersion":"1.24","GitCommit":"cc13f95","GoVersion":"x1.21.12","Os":"linux",)"
      R"("Arch":"arm64","KernelVersion":"6.6.26","Experimental":true,"BuildTime":"2024-07-23T19:57:14.000000000+00:00"})";
  system::Version v;
  ASSERT_FALSE(json::Unmarshal(full, &v));
  EXPECT_EQ(v.Components.at(0).Details.at("ApiVersion"), "1.46");
  auto again = json::Marshal(v);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, full);
}

}  // namespace
}  // namespace engine::api::types::system
