#include "agent/pkg/vm/usernet/frames.h"

#include <gtest/gtest.h>

namespace agent::vm::usernet {
namespace {

const MAC kGateway = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd};
const MAC kVM = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0x01};
const MAC kStranger = {0x02, 0, 0, 0, 0, 9};

Config TestConfig() {
  Config c;
  c.Network = *ParseIPv4("10.20.4.0");
  c.PrefixLength = 24;
  c.GatewayMAC = kGateway;
  c.GatewayIP = *ParseIPv4("10.20.4.254");
  c.StaticLeases[kVM] = *ParseIPv4("10.20.4.3");
  c.DNSSearchDomains = {"corp.test"};
  return c;
}

// A DHCP client message as a guest sends it: broadcast, from 0.0.0.0:68.
Frame DHCPMessage(const MAC& mac, uint8_t type, std::optional<IPv4> requested = std::nullopt) {
  Frame f(14 + 20 + 8 + 236, 0);
  std::fill_n(f.begin(), 6, 0xff);
  std::copy(mac.begin(), mac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = 17;
  f[14 + 20 + 1] = 68;
  f[14 + 20 + 3] = 67;
  size_t b = 14 + 20 + 8;
  f[b] = 1, f[b + 1] = 1, f[b + 2] = 6;
  f[b + 4] = 0xab;  // xid
  std::copy(mac.begin(), mac.end(), f.begin() + b + 28);
  for (uint8_t c : {99, 130, 83, 99, 53, 1}) f.push_back(c);
  f.push_back(type);
  if (requested) {
    for (uint8_t c : {50, 4}) f.push_back(c);
    for (int i = 3; i >= 0; i--) f.push_back(uint8_t(*requested >> (8 * i)));
  }
  f.push_back(255);
  return f;
}

std::map<uint8_t, std::vector<uint8_t>> Options(const Frame& f) {
  std::map<uint8_t, std::vector<uint8_t>> out;
  for (size_t i = 14 + 20 + 8 + 236 + 4; i < f.size() && f[i] != 255;) {
    if (f[i] == 0) {
      i++;
      continue;
    }
    out[f[i]].insert(out[f[i]].end(), f.begin() + i + 2, f.begin() + i + 2 + f[i + 1]);
    i += 2 + f[i + 1];
  }
  return out;
}

TEST(DHCPTest, AnswersOnlyTheStaticLease) {
  auto cfg = TestConfig();
  IPv4 vm = *ParseIPv4("10.20.4.3");
  struct Case {
    std::string name;
    Frame in;
    std::optional<uint8_t> reply;  // message type, or no answer
  } cases[] = {
      {"discover gets an offer", DHCPMessage(kVM, 1), 2},
      {"request of the lease gets an ack", DHCPMessage(kVM, 3, vm), 5},
      {"request of another address gets a nak", DHCPMessage(kVM, 3, vm + 1), 6},
      {"another MAC gets nothing", DHCPMessage(kStranger, 1), std::nullopt},
      {"release gets nothing", DHCPMessage(kVM, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(IsDHCPRequest(c.in));
    auto r = AnswerDHCP(c.in, cfg);
    ASSERT_EQ(r.has_value(), c.reply.has_value());
    if (!r) continue;
    auto opts = Options(*r);
    EXPECT_EQ(opts[53], std::vector<uint8_t>{*c.reply});
    EXPECT_EQ(IPChecksum(std::span(*r).subspan(14, 20)), 0) << "the IP header's checksum is valid";
    EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), r->begin() + 6));
  }
  auto offer = AnswerDHCP(DHCPMessage(kVM, 1), cfg);
  auto opts = Options(*offer);
  size_t b = 14 + 20 + 8;
  EXPECT_EQ((std::vector<uint8_t>(offer->begin() + b + 16, offer->begin() + b + 20)),
            (std::vector<uint8_t>{10, 20, 4, 3}));
  EXPECT_EQ(opts[1], (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(opts[3], (std::vector<uint8_t>{10, 20, 4, 254}));
  EXPECT_EQ(opts[6], (std::vector<uint8_t>{10, 20, 4, 254}));
  EXPECT_EQ(opts[26], (std::vector<uint8_t>{0x05, 0xdc}));
  EXPECT_EQ(opts[51], (std::vector<uint8_t>{0, 0, 0x0e, 0x10}));
  EXPECT_EQ(opts[119], (std::vector<uint8_t>{4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0}));
}

TEST(ARPTest, TheGatewayAnswersForItsAddressesWithItsMAC) {
  IPv4 gw = *ParseIPv4("10.20.4.254"), alias = *ParseIPv4("10.20.4.4"), other = *ParseIPv4("10.20.4.9");
  auto request = [&](IPv4 target) {
    Frame f(14 + 28, 0);
    std::fill_n(f.begin(), 6, 0xff);
    std::copy(kVM.begin(), kVM.end(), f.begin() + 6);
    f[12] = 0x08, f[13] = 0x06;
    uint8_t head[] = {0, 1, 8, 0, 6, 4, 0, 1};
    std::copy(std::begin(head), std::end(head), f.begin() + 14);
    std::copy(kVM.begin(), kVM.end(), f.begin() + 22);
    f[28] = 10, f[29] = 20, f[30] = 4, f[31] = 3;
    for (int i = 0; i < 4; i++) f[38 + i] = uint8_t(target >> (24 - 8 * i));
    return f;
  };
  for (IPv4 target : {gw, alias}) {
    auto r = AnswerARP(request(target), kGateway, {alias, gw});
    ASSERT_TRUE(r);
    EXPECT_EQ(SourceMAC(*r), kGateway);
    EXPECT_EQ((*r)[21], 2) << "a reply";
    EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), r->begin() + 22));
    EXPECT_TRUE(std::equal(kVM.begin(), kVM.end(), r->begin()));
  }
  EXPECT_FALSE(AnswerARP(request(other), kGateway, {alias, gw}));

  Frame fromSlirp = request(other);  // libslirp asking, under its own MAC
  MAC slirpMAC = kVM;
  RewriteSender(fromSlirp, slirpMAC, kGateway);
  EXPECT_EQ(SourceMAC(fromSlirp), kGateway);
  EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), fromSlirp.begin() + 22));
}

}  // namespace
}  // namespace agent::vm::usernet
