/*
 * Covers address parsing and error joining first, then the checks and copies built on them.
 * FakeSubnet parses its sample with ParseIP, and the expected messages rely on the format of
 * JoinErrors: bare text for one failure, bullets for several. FakeSubnet plays the network's side
 * of the range check by comparing leading address bytes, and counts its calls so that a test can
 * see when the search stops.
 */
#include "engine/api/types/network/endpoint.h"

#include <gtest/gtest.h>

#include "engine/api/types/network/join.h"

namespace engine::api::types::network {
namespace {

TEST(ParseIP, ReadsBothFamilies) {
  struct Case {
    const char* text;
    bool ok, is4, unspecified;
    const char* canonical;
  };
  // A v4-mapped address counts as IPv4 and prints in dotted form, and hex digits come out in lower
  // case. A leading zero in a part, a missing part, a zone suffix or a leading space makes the
  // text no address at all.
  const Case cases[] = {
      {"10.0.0.1", true, true, false, "10.0.0.1"},
      {"0.0.0.0", true, true, true, "0.0.0.0"},
      {"::1", true, false, false, "::1"},
      {"::", true, false, true, "::"},
      {"::ffff:10.0.0.1", true, true, false, "10.0.0.1"},
      {"fe80::1", true, false, false, "fe80::1"},
      {"2001:DB8::1", true, false, false, "2001:db8::1"},
      {"010.0.0.1", false, false, false, ""},
      {"10.0.0", false, false, false, ""},
      {"fe80::1%eth0", false, false, false, ""},
      {"", false, false, false, ""},
      {"host", false, false, false, ""},
      {" 10.0.0.1", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    // Rejected texts end here, as there is no value to look into.
    if (!ip) continue;
    EXPECT_EQ(ip->Is4(), c.is4) << c.text;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(ip->String(), c.canonical) << c.text;
  }
}

TEST(JoinErrors, FormatsNoneOneAndSeveral) {
  EXPECT_FALSE(JoinErrors({}));
  EXPECT_FALSE(JoinErrors({base::Error(), base::Error()}));
  // A single error gets no bullet, and the white space around it is trimmed.
  EXPECT_EQ(JoinErrors({base::New("  only one \n")}).Message(), "only one");
  // Empty errors leave no bullet behind, and the continuation line of a message is indented with a
  // tab to stay under its own bullet.
  EXPECT_EQ(JoinErrors({base::New("first"), base::Error(), base::New("second\nline")}).Message(),
            "* first\n* second\n\tline");
}

TEST(JoinErrors, HandsOutEveryMember) {
  // Kept in variables so that the same errors can be searched for in the joined one, which also
  // has to list them in the order given.
  const base::Error a = base::New("a");
  const base::Error b = base::New("b");
  const base::Error joined = JoinErrors({a, b});
  EXPECT_TRUE(base::Is(joined, a));
  EXPECT_TRUE(base::Is(joined, b));
  EXPECT_EQ(joined.Unwrap(), (std::vector<base::Error>{a, b}));
}

TEST(EndpointIPAMConfigValidate, ChecksEachAddressInOrder) {
  struct Case {
    const char* name;
    EndpointIPAMConfig cfg;
    const char* message;  // empty: valid
  };
  // Each configuration lists the IPv4 address, the IPv6 address and then the link-local ones. The
  // messages quote the address as the user wrote it, and their order follows the checks, not the
  // kind of failure.
  const Case cases[] = {
      {"empty", {}, ""},
      {"good", {"10.0.0.2", "fd00::2", {"169.254.1.1", "fe80::1"}}, ""},
      {"v4-mapped counts as IPv4", {"::ffff:10.0.0.2", "", {}}, ""},
      {"swapped families",
       {"::1", "10.0.0.1", {}},
       "* invalid IPv4 address: ::1\n* invalid IPv6 address: 10.0.0.1"},
      {"unspecified IPv4", {"0.0.0.0", "", {}}, "invalid IPv4 address: 0.0.0.0"},
      {"unspecified IPv6", {"", "::", {}}, "invalid IPv6 address: ::"},
      {"v4-mapped is not IPv6", {"", "::ffff:1.2.3.4", {}}, "invalid IPv6 address: ::ffff:1.2.3.4"},
      {"garbage", {"abc", "", {}}, "invalid IPv4 address: abc"},
      {"link-local",
       {"", "", {"fe80::1", "0.0.0.0", "x", "::"}},
       "* invalid link-local IP address: 0.0.0.0\n* invalid link-local IP address: x\n"
       "* invalid link-local IP address: ::"},
  };
  for (const auto& c : cases) {
    const base::Error err = c.cfg.Validate();
    // Success has an empty message, so the valid rows need no separate check.
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  // The free function accepts an absent configuration; a present one goes to the member function,
  // as the next line shows.
  EXPECT_FALSE(Validate(std::nullopt));
  EXPECT_EQ(Validate(EndpointIPAMConfig{"0.0.0.0", "", {}}).Message(), "invalid IPv4 address: 0.0.0.0");
}

// A subnet given by the first bytes it shares with its members.
class FakeSubnet : public NetworkSubnet {
 public:
  // The sample must be a valid address, because the parse result is dereferenced unchecked.
  // prefix_bytes counts in the 16-byte form, where an IPv4 address follows 12 fixed bytes: 13
  // compares one byte of it.
  FakeSubnet(std::string sample, size_t prefix_bytes, bool is_static)
      : sample_(*ParseIP(sample)), prefix_(prefix_bytes), static_(is_static) {}
  bool Contains(const IP& ip) const override {
    ++contains_calls;
    return std::equal(ip.bytes.begin(), ip.bytes.begin() + prefix_, sample_.bytes.begin());
  }
  bool IsStatic() const override { return static_; }
  // Mutable because Contains is const and still has to count.
  mutable int contains_calls = 0;

 private:
  IP sample_;
  size_t prefix_;
  bool static_;
};

TEST(EndpointIPAMConfigIsInRange, NeedsAStaticSubnetThatContainsTheAddress) {
  const FakeSubnet static10("10.0.0.0", 13, true);   // 10.0.0.0/8
  const FakeSubnet static192("192.168.0.0", 14, true);
  const FakeSubnet dynamic10("10.0.0.0", 13, false);
  // An IPv6 address has no fixed part in front, so 2 bytes compare just fd00.
  const FakeSubnet staticFd("fd00::", 2, true);
  const std::string no_static =
      "user specified IP address is supported only when connecting to networks with user configured subnets";

  struct Case {
    const char* name;
    EndpointIPAMConfig cfg;
    std::vector<const NetworkSubnet*> v4, v6;
    std::string message;
  };
  const Case cases[] = {
      {"empty addresses pass", {}, {}, {}, ""},
      {"contained in a later static subnet", {"10.1.2.3", "", {}}, {&static192, &static10}, {}, ""},
      {"only a dynamic subnet contains it", {"10.1.2.3", "", {}}, {&dynamic10}, {}, no_static},
      {"no subnets at all", {"10.1.2.3", "", {}}, {}, {}, no_static},
      {"static subnets miss it",
       {"10.1.2.3", "", {}},
       {&static192, &dynamic10},
       {},
       "no configured subnet or ip-range contain the IP address 10.1.2.3"},
      {"unparsable address lies in no subnet",
       {"nonsense", "", {}},
       {&static10},
       {},
       "no configured subnet or ip-range contain the IP address nonsense"},
      {"IPv6 checked against its own list", {"", "fd00::5", {}}, {&static10}, {&staticFd}, ""},
      {"both fail, joined",
       {"172.16.0.1", "fd00::5", {}},
       {&static10},
       {},
       "* no configured subnet or ip-range contain the IP address 172.16.0.1\n* " + no_static},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cfg.IsInRange(c.v4, c.v6).Message(), c.message) << c.name;
  }
}

TEST(EndpointIPAMConfigIsInRange, StopsAtTheFirstContainingSubnet) {
  // Both subnets would match, so only the call counts can tell whether the search went on after
  // the first.
  const FakeSubnet first("10.0.0.0", 13, true);
  const FakeSubnet second("10.0.0.0", 13, true);
  const EndpointIPAMConfig cfg{"10.0.0.9", "", {}};
  EXPECT_FALSE(cfg.IsInRange({&first, &second}, {}));
  EXPECT_EQ(first.contains_calls, 1);
  EXPECT_EQ(second.contains_calls, 0);
}

TEST(EndpointSettingsCopy, CopiesEveryFieldIntoStoresOfItsOwn) {
  EndpointSettings src;
  src.IPAMConfig = EndpointIPAMConfig{"10.0.0.2", "fd00::2", {}};
  // Empty but present, which is a different value from absent: the JSON has [] for the one and
  // null for the other.
  src.Links = std::vector<std::string>{};
  src.Aliases = std::vector<std::string>{"web", "www"};
  src.MacAddress = "02:42:ac:11:00:02";
  src.DriverOpts = std::map<std::string, std::string>{{"k", "v"}};
  src.GwPriority = 10;
  src.NetworkID = "n1";
  src.EndpointID = "e1";
  src.Gateway = "10.0.0.1";
  src.IPAddress = "10.0.0.2";
  src.IPPrefixLen = 24;
  src.IPv6Gateway = "fd00::1";
  src.GlobalIPv6Address = "fd00::2";
  src.GlobalIPv6PrefixLen = 64;
  src.DNSNames = std::vector<std::string>{"web"};

  EndpointSettings copy = src.Copy();
  // The comparison takes in every field, so one that the copy missed shows up here, provided the
  // source holds something other than its default.
  EXPECT_EQ(copy, src);
  ASSERT_TRUE(copy.Links.has_value());  // empty but present stays present
  EXPECT_FALSE(EndpointSettings{}.Copy().Links.has_value());

  // Changes a list, an element of a list and the nested configuration of the copy; the source must
  // keep its old values in all three.
  copy.Aliases->push_back("extra");
  copy.DNSNames->at(0) = "changed";
  copy.IPAMConfig->IPv4Address = "10.0.0.3";
  EXPECT_EQ(src.Aliases->size(), 2u);
  EXPECT_EQ(src.DNSNames->at(0), "web");
  EXPECT_EQ(src.IPAMConfig->IPv4Address, "10.0.0.2");
}

}  // namespace
}  // namespace engine::api::types::network
