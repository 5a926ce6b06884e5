/*
 * Round-trips a record with a port map and a port set through the codec. Output is compared as
 * exact text, so key order, null values and omitted fields are all checked.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/connections/nat/nat.h"

namespace engine::connections::nat {
namespace {

// Ports has no OmitEmpty, so an unset map prints null and an empty one `{}`; an empty Exposed
// disappears.
struct Holder {
  std::optional<PortMap> Ports;
  PortSet Exposed;
};
QV_JSON_RECORD(Holder, QV_FIELD(Ports), QV_FIELD(Exposed, OmitEmpty));

// Keys sort as text, so "443/tcp" precedes "8080/tcp". The lower-case `hostip` is accepted on
// input and written back as `HostIp`.
TEST(PortMapJson, KeepsUnpublishedPortsAsNullAndSortsKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({})", R"({"Ports":null})"},
      {R"({"Ports":{}})", R"({"Ports":{}})"},
      {R"({"Ports":{"80/tcp":null}})", R"({"Ports":{"80/tcp":null}})"},
      {R"({"Ports":{"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"49153"}],"443/tcp":[{"hostip":"::1"}]}})",
       R"({"Ports":{"443/tcp":[{"HostIp":"::1","HostPort":""}],"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"49153"}]}})"},
      {R"({"Exposed":{"53/udp":{},"80/tcp":{"ignored":1}}})", R"({"Ports":null,"Exposed":{"53/udp":{},"80/tcp":{}}})"},
      {R"({"Exposed":{}})", R"({"Ports":null})"},
  };
  for (const auto& c : cases) {
    Holder h;
    ASSERT_FALSE(base::json::Unmarshal(c.in, &h)) << c.in;
    auto out = base::json::Marshal(h);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(PortMapJson, ReadsBindingsIntoTheirPorts) {
  Holder h;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"Ports":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"},{"HostIp":"","HostPort":""}]}})", &h));
  ASSERT_TRUE(h.Ports.has_value());
  const auto& bindings = h.Ports->at(Port("80/tcp"));
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0], (PortBinding{"127.0.0.1", "8080"}));
  EXPECT_EQ(bindings[1], (PortBinding{"", ""}));
  // The fallback is -1 because 0 is a valid result, given for an empty HostPort.
  EXPECT_EQ(ParsePort(bindings[0].HostPort).value_or(-1), 8080);
}

TEST(PortMapJson, ABindingOfTheWrongShapeIsReported) {
  Holder h;
  // The string fails while the bindings decode; the array below fails earlier, at the map itself.
  EXPECT_TRUE(base::json::Unmarshal(R"({"Ports":{"80/tcp":"8080"}})", &h));
  EXPECT_TRUE(base::json::Unmarshal(R"({"Ports":[]})", &h));
}

}  // namespace
}  // namespace engine::connections::nat
