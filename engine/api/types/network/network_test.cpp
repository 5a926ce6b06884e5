/*
 * Checks the JSON form of the network records by decoding and encoding them, with most weight on
 * how absent, empty and omitted values differ. One test takes its input from a fixture file and
 * compares parsed values; the others compare the encoded text exactly, so they also pin the order
 * of the keys.
 */
#include "engine/api/types/network/network.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/network/endpoint.h"

namespace engine::api::types::network {
namespace {

namespace json = base::json;

std::string ReadTestdata(const std::string& name) {
  // ctest runs each test program in its source folder.
  std::string path = "testdata/" + name;
  std::ifstream in(path);
  // ASSERT_ macros compile only in functions returning void, so a file that can't be opened is
  // recorded with its path and the function still returns.
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value Parse(const std::string& text) {
  json::Value v;
  // An error converts to true when it holds a failure, so EXPECT_FALSE here means the text parsed.
  EXPECT_FALSE(json::Unmarshal(text, &v));
  return v;
}

TEST(Inspect, SurvivesDecodeAndEncodeWithEveryKey) {
  const std::string fixture = ReadTestdata("network_inspect.json");
  Inspect n;
  ASSERT_FALSE(json::Unmarshal(fixture, &n));
  EXPECT_EQ(n.IPAM.Config->at(0).AuxAddress.at("router"), "10.5.0.2");
  EXPECT_EQ(n.Services.at("shop_web").Tasks->at(0).EndpointIP, "10.5.0.21");
  auto again = json::Marshal(n);
  ASSERT_TRUE(again.ok());
  // Comparing parsed values keeps the fixture's white space out of the result, while a key lost on
  // the way through Inspect still shows as a difference.
  EXPECT_EQ(Parse(*again), Parse(fixture));
}

TEST(Inspect, LeavesOutEmptyPeersAndServices) {
  auto text = json::Marshal(Inspect{});
  ASSERT_TRUE(text.ok());
  // Peers and Services are missing because they omit empty values; the unset optional maps and
  // lists appear as null instead.
  EXPECT_EQ(*text,
            R"({"Name":"","Id":"","Created":"","Scope":"","Driver":"","EnableIPv4":false,"EnableIPv6":false,)"
            R"("IPAM":{"Driver":"","Options":null,"Config":null},"Internal":false,"Attachable":false,)"
            R"("Ingress":false,"ConfigFrom":{"Network":""},"ConfigOnly":false,"Containers":null,"Options":null,)"
            R"("Labels":null})");
}

TEST(EndpointSettings, KeepsAbsentAndEmptyListsApart) {
  const std::string text =
      R"({"IPAMConfig":{"IPv4Address":"10.0.0.2","LinkLocalIPs":[]},"Links":[],"Aliases":null,"MacAddress":"",)"
      R"("DriverOpts":{},"GwPriority":-1,"NetworkID":"n","EndpointID":"e","Gateway":"","IPAddress":"",)"
      R"("IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":["a"]})";
  EndpointSettings ep;
  ASSERT_FALSE(json::Unmarshal(text, &ep));
  // Links came as [] and Aliases as null, so only the first holds a value.
  EXPECT_TRUE(ep.Links.has_value());
  EXPECT_FALSE(ep.Aliases.has_value());
  auto again = json::Marshal(ep);
  ASSERT_TRUE(again.ok());
  // The empty link-local list is left out: its field omits empty values.
  EXPECT_EQ(*again,
            R"({"IPAMConfig":{"IPv4Address":"10.0.0.2"},"Links":[],"Aliases":null,"MacAddress":"",)"
            R"("DriverOpts":{},"GwPriority":-1,"NetworkID":"n","EndpointID":"e","Gateway":"","IPAddress":"",)"
            R"("IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":["a"]})");
}

TEST(NetworkingConfig, WritesAbsentEndpointsAsNull) {
  NetworkingConfig cfg;
  // The map is present and its one entry is not, which puts the null inside the object; the
  // default config below has no map at all.
  cfg.EndpointsConfig = std::map<std::string, std::optional<EndpointSettings>>{{"a", std::nullopt}};
  auto text = json::Marshal(cfg);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"EndpointsConfig":{"a":null}})");
  EXPECT_EQ(*json::Marshal(NetworkingConfig{}), R"({"EndpointsConfig":null})");
}

}  // namespace
}  // namespace engine::api::types::network
