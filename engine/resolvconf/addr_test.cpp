/*
 * Checks which texts ParseAddr accepts and how they print, and that family and zone count in
 * comparisons.
 */
#include "engine/resolvconf/addr.h"

#include <gtest/gtest.h>

namespace engine::resolvconf {
namespace {

TEST(ResolvConfParseAddr, AcceptsIPv4AndIPv6WithZones) {
  struct Case {
    const char* text;
    bool ok;
    bool is4;
    const char* string;
  };
  // Printing normalises: "2001:DB8::0:1" comes back in lower case with its zero group folded into
  // "::". For rejected rows the last two columns are not read.
  const Case cases[] = {
      {"127.0.0.53", true, true, "127.0.0.53"},
      {"8.8.8.8", true, true, "8.8.8.8"},
      {"::1", true, false, "::1"},
      {"2001:DB8::0:1", true, false, "2001:db8::1"},
      {"fe80::1%eth0", true, false, "fe80::1%eth0"},
      {"::ffff:127.0.0.53", true, false, "::ffff:127.0.0.53"},
      {"127.0.0.053", false, false, ""},
      {"127.0.0", false, false, ""},
      {"256.0.0.1", false, false, ""},
      {"1.2.3.4%eth0", false, false, ""},
      {"fe80::1%", false, false, ""},
      {"%eth0", false, false, ""},
      {"dns.example", false, false, ""},
      {"", false, false, ""},
      {"12345::", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->Is4(), c.is4) << c.text;
    EXPECT_EQ(a->String(), c.string) << c.text;
  }
}

TEST(ResolvConfParseAddr, MappedIPv4IsNotTheIPv4Address) {
  auto v4 = ParseAddr("127.0.0.53");
  auto mapped = ParseAddr("::ffff:127.0.0.53");
  ASSERT_TRUE(v4 && mapped);
  // The IPv4 bytes sit at the front of the array in one and after the ff ff prefix in the other,
  // and is4_ differs too.
  EXPECT_NE(*v4, *mapped);
  EXPECT_TRUE(mapped->Is4In6());
  EXPECT_FALSE(v4->Is4In6());
  EXPECT_EQ(*v4, *ParseAddr("127.0.0.53"));
  // Same bytes, so the zone alone makes them unequal.
  EXPECT_NE(*ParseAddr("fe80::1%eth0"), *ParseAddr("fe80::1%eth1"));
}

}  // namespace
}  // namespace engine::resolvconf
