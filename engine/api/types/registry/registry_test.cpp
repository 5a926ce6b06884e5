/*
 * Checks CIDR parsing and the JSON of the registry records. The network tests come first, since
 * ServiceConfig carries networks and passes on their errors; the settings, login and distribution
 * records follow. Expected JSON is compared as exact text, which fixes the key order: sorted for
 * ServiceConfig, order of declaration for the others.
 */
#include "engine/api/types/registry/registry.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/registry/authconfig.h"

namespace engine::api::types::registry {
namespace {

namespace json = base::json;

// The lengths cover whole bytes, a split byte and both ends of the range. With /12 the second byte
// keeps its upper four bits, so 16 stays and 255.1 is cleared; with /127 only the lowest bit goes,
// which is already 0 in "fe80::1:2".
TEST(NetIPNet, ParseClearsTheHostBits) {
  struct Case {
    std::string cidr, want;
  } cases[] = {
      {"192.168.1.7/24", "192.168.1.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"172.16.255.1/12", "172.16.0.0/12"},
      {"2001:db8:1234::1/32", "2001:db8::/32"},
      {"fe80::1:2/127", "fe80::1:2/127"},
      {"::1/128", "::1/128"},
      // An IPv4-mapped IPv6 text is an IPv6 network, printed dotted.
      {"::ffff:10.1.2.3/120", "10.1.2.0/120"},
  };
  for (const auto& c : cases) {
    auto n = NetIPNet::Parse(c.cidr);
    ASSERT_TRUE(n.ok()) << c.cidr << ": " << n.error().Message();
    EXPECT_EQ(n->String(), c.want) << c.cidr;
  }
}

TEST(NetIPNet, ParseRefusesAnythingButCIDRNotation) {
  // "10.0.0/8", "x/8", "fe80::1%eth0/64" and "/8" have a usable length and fail on the address;
  // the others lack a slash or have a length that is missing, signed, too large or followed by
  // more text.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8x",
                          "10.0.0/8", "x/8", "2001:db8::/129", "fe80::1%eth0/64", "/8", ""}) {
    auto n = NetIPNet::Parse(bad);
    ASSERT_FALSE(n.ok()) << bad;
    // The message quotes the whole input, not just the part that failed.
    EXPECT_EQ(n.error().Message(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(NetIPNet, TravelsAsTheTextOfItsNetwork) {
  // The same value is used for both decodes, so the second can show that a failure keeps the first
  // result.
  NetIPNet n;
  ASSERT_FALSE(json::Unmarshal(R"("192.168.1.7/24")", &n));
  auto text = json::Marshal(n);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"("192.168.1.0/24")");

  // A bad text fails the decode and leaves the value as it was.
  base::Error err = json::Unmarshal(R"("192.168.1.7")", &n);
  EXPECT_EQ(err.Message(), "invalid CIDR address: 192.168.1.7");
  EXPECT_EQ(n.String(), "192.168.1.0/24");

  auto zero = json::Marshal(NetIPNet{});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, R"("\u003cnil\u003e")");
}

TEST(ServiceConfig, ExtraFieldsJoinTheWrittenObjectAndWinOverFieldsOfTheSameKey) {
  ServiceConfig c;
  c.Mirrors = std::vector<std::string>{"https://field.example"};
  c.ExtraFields["Mirrors"] = json::Value(json::Value::Array{json::Value("m")});
  c.ExtraFields["A-First"] = json::Value(true);
  auto text = json::Marshal(c);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // "A-First" leads because the merged keys are sorted. The two empty
  // AllowNondistributableArtifacts lists are left out, while the absent optional ones are written
  // as null.
  EXPECT_EQ(*text, R"({"A-First":true,"IndexConfigs":null,"InsecureRegistryCIDRs":null,"Mirrors":["m"]})");
}

TEST(ServiceConfig, ReadsItsFieldsAndNeverTheExtraOnes) {
  const std::string text =
      R"({"AllowNondistributableArtifactsCIDRs":["10.1.0.0/16"],"InsecureRegistryCIDRs":[],)"
      R"("IndexConfigs":{"r.example":{"Name":"r.example","Mirrors":null,"Secure":false,"Official":false}},)"
      R"("Mirrors":["https://m.example"],"Unknown":1})";
  ServiceConfig c;
  ASSERT_FALSE(json::Unmarshal(text, &c));
  ASSERT_EQ(c.AllowNondistributableArtifactsCIDRs.size(), 1u);
  EXPECT_EQ(c.AllowNondistributableArtifactsCIDRs[0].String(), "10.1.0.0/16");
  // The optional holds an empty list here rather than nothing, which is why [] and not null is
  // written below.
  EXPECT_EQ(c.InsecureRegistryCIDRs, std::vector<NetIPNet>{});
  EXPECT_EQ(c.IndexConfigs->at("r.example").Name, "r.example");
  EXPECT_EQ(c.Mirrors, (std::vector<std::string>{"https://m.example"}));
  // "Unknown" matches no field; it is skipped without an error and is not collected as an extra.
  EXPECT_TRUE(c.ExtraFields.empty());

  auto again = json::Marshal(c);
  ASSERT_TRUE(again.ok());
  // Sorting reaches nested objects as well: the index entry was read with Name first and is
  // written with Mirrors first.
  EXPECT_EQ(*again,
            R"({"AllowNondistributableArtifactsCIDRs":["10.1.0.0/16"],)"
            R"("IndexConfigs":{"r.example":{"Mirrors":null,"Name":"r.example","Official":false,"Secure":false}},)"
            R"("InsecureRegistryCIDRs":[],"Mirrors":["https://m.example"]})");
}

TEST(ServiceConfig, ABadNetworkFailsTheDecode) {
  ServiceConfig c;
  base::Error err = json::Unmarshal(R"({"InsecureRegistryCIDRs":["not-a-cidr"]})", &c);
  // The network's error comes out of the list and the record unchanged.
  EXPECT_EQ(err.Message(), "invalid CIDR address: not-a-cidr");
}

TEST(AuthConfig, LeavesOutEmptyFields) {
  auto empty = json::Marshal(AuthConfig{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{}");
  AuthConfig full{.Username = "u", .Password = "p", .Auth = "dTpw", .Email = "e", .ServerAddress = "s",
                  .IdentityToken = "i", .RegistryToken = "r"};
  auto text = json::Marshal(full);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"username":"u","password":"p","auth":"dTpw","email":"e","serveraddress":"s",)"
            R"("identitytoken":"i","registrytoken":"r"})");
  AuthConfig back;
  ASSERT_FALSE(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, full);
}

// Platforms is a plain vector with no option on its field, so an empty one is written as null
// instead of being left out.
TEST(DistributionInspect, WritesTheDescriptorsRequiredKeysAndLeavesOutTheRest) {
  DistributionInspect d;
  d.Descriptor.MediaType = "application/vnd.oci.image.index.v1+json";
  d.Descriptor.Digest = "sha256:abc";
  d.Descriptor.Size = 10;
  auto text = json::Marshal(d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"Descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json","digest":"sha256:abc",)"
            R"("size":10},"Platforms":null})");
}

}  // namespace
}  // namespace engine::api::types::registry
