/*
 * Feeds hand-built guest frames to the frame functions and checks the answers byte by byte. The
 * builders write literal offsets instead of sharing constants with the code under test, so a wrong
 * offset there cannot cancel itself out here. DHCP replies are read back through Options, ARP
 * replies at fixed positions, and the address rules through a table of packets that should or
 * should not be dropped.
 */
#include "agent/pkg/vm/usernet/frames.h"

#include <gtest/gtest.h>

namespace agent::vm::usernet {
namespace {

const MAC kGateway = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd};
const MAC kVM = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0x01};
const MAC kStranger = {0x02, 0, 0, 0, 0, 9};

// A /24 network with one leased machine. HostAliases stays empty and MTU keeps its default, which
// the offer's option 26 is later expected to carry.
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
  // The headers and the fixed BOOTP part come to 278 bytes; the cookie and options are appended.
  // The IP total length and both checksums stay zero, which works because the parser reads none of
  // them.
  Frame f(14 + 20 + 8 + 236, 0);
  std::fill_n(f.begin(), 6, 0xff);
  std::copy(mac.begin(), mac.end(), f.begin() + 6);
  // Byte 13 stays zero, which completes the IPv4 type 0x0800.
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = 17;
  // Only the low bytes of the ports are set, at offsets 35 and 37; 68 and 67 both fit in one byte.
  f[14 + 20 + 1] = 68;
  f[14 + 20 + 3] = 67;
  size_t b = 14 + 20 + 8;
  f[b] = 1, f[b + 1] = 1, f[b + 2] = 6;
  f[b + 4] = 0xab;  // xid
  std::copy(mac.begin(), mac.end(), f.begin() + b + 28);
  // The cookie, followed by option 53 with length 1; the type pushed next is its value.
  for (uint8_t c : {99, 130, 83, 99, 53, 1}) f.push_back(c);
  f.push_back(type);
  if (requested) {
    for (uint8_t c : {50, 4}) f.push_back(c);
    for (int i = 3; i >= 0; i--) f.push_back(uint8_t(*requested >> (8 * i)));
  }
  f.push_back(255);
  return f;
}

// Collects a reply's options by code, joining the values of a repeated code as a client does with
// a split option. It checks no bounds, so it is meant only for well-formed replies.
std::map<uint8_t, std::vector<uint8_t>> Options(const Frame& f) {
  std::map<uint8_t, std::vector<uint8_t>> out;
  // Options begin at 14 + 20 + 8 + 236 + 4 = 282, and the walk stops at the end mark, 255.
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
    // Holds for the unanswered rows too: recognising a DHCP message looks only at its port, and
    // whether it gets an answer is decided later.
    ASSERT_TRUE(IsDHCPRequest(c.in));
    auto r = AnswerDHCP(c.in, cfg);
    // Compares presence first, so the rows expecting silence can leave the loop before the reply
    // is dereferenced.
    ASSERT_EQ(r.has_value(), c.reply.has_value());
    if (!r) continue;
    auto opts = Options(*r);
    EXPECT_EQ(opts[53], std::vector<uint8_t>{*c.reply});
    // Summing a header together with its stored checksum gives 0 exactly when that checksum is
    // right.
    EXPECT_EQ(IPChecksum(std::span(*r).subspan(14, 20)), 0) << "the IP header's checksum is valid";
    EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), r->begin() + 6));
  }
  auto offer = AnswerDHCP(DHCPMessage(kVM, 1), cfg);
  auto opts = Options(*offer);
  size_t b = 14 + 20 + 8;
  // The offered address sits 16 bytes into the BOOTP part, frame offset 58.
  EXPECT_EQ((std::vector<uint8_t>(offer->begin() + b + 16, offer->begin() + b + 20)),
            (std::vector<uint8_t>{10, 20, 4, 3}));
  EXPECT_EQ(opts[1], (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(opts[3], (std::vector<uint8_t>{10, 20, 4, 254}));
  EXPECT_EQ(opts[6], (std::vector<uint8_t>{10, 20, 4, 254}));
  // 0x05dc is 1500, high byte first.
  EXPECT_EQ(opts[26], (std::vector<uint8_t>{0x05, 0xdc}));
  // 0x0e10 is 3600 seconds, the lease time.
  EXPECT_EQ(opts[51], (std::vector<uint8_t>{0, 0, 0x0e, 0x10}));
  // Each label is preceded by its length, and a zero byte ends the name.
  EXPECT_EQ(opts[119], (std::vector<uint8_t>{4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0}));
}

TEST(ARPTest, TheGatewayAnswersForItsAddressesWithItsMAC) {
  IPv4 gw = *ParseIPv4("10.20.4.254"), alias = *ParseIPv4("10.20.4.4"), other = *ParseIPv4("10.20.4.9");
  // Builds an ARP request from the leased machine for target. The ARP body starts at 14, which
  // puts the sender's MAC at 22, its address at 28 and the target address at 38.
  auto request = [&](IPv4 target) {
    Frame f(14 + 28, 0);
    std::fill_n(f.begin(), 6, 0xff);
    std::copy(kVM.begin(), kVM.end(), f.begin() + 6);
    f[12] = 0x08, f[13] = 0x06;
    // Ethernet, IPv4, address lengths 6 and 4, then operation 1, a request.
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
    // Byte 21 is the low half of the operation field: 1 asks, 2 answers.
    EXPECT_EQ((*r)[21], 2) << "a reply";
    EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), r->begin() + 22));
    EXPECT_TRUE(std::equal(kVM.begin(), kVM.end(), r->begin()));
  }
  // An address the gateway does not hold must get no reply, or the guest would send that host's
  // traffic to the gateway.
  EXPECT_FALSE(AnswerARP(request(other), kGateway, {alias, gw}));

  Frame fromSlirp = request(other);  // libslirp asking, under its own MAC
  MAC slirpMAC = kVM;
  // request writes kVM as the sender in both the Ethernet header and the ARP body, so that is the
  // MAC to replace; the checks below look at both places.
  RewriteSender(fromSlirp, slirpMAC, kGateway);
  EXPECT_EQ(SourceMAC(fromSlirp), kGateway);
  EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), fromSlirp.begin() + 22));
}

// An IPv4 packet from the guest to dst: protocol proto, the flags and
// fragment offset field frag, an 8-byte transport header and some data.
Frame Packet(const std::string& dst, uint8_t proto, uint16_t frag = 0x4000) {
  // 54 bytes in all. The header checksum is left at zero because the address rules do not verify
  // it.
  Frame f(14 + 20 + 8 + 12, 0);
  std::copy(kGateway.begin(), kGateway.end(), f.begin());
  std::copy(kVM.begin(), kVM.end(), f.begin() + 6);
  f[12] = 0x08;
  f[14] = 0x45;
  // The IP total length is 54 - 14 = 40, so the low byte is enough.
  f[17] = uint8_t(f.size() - 14);
  // The default 0x4000 sets only don't-fragment, making an unfragmented packet; 0x2000 announces
  // more fragments and 0x0001 is an offset of one unit.
  f[20] = uint8_t(frag >> 8), f[21] = uint8_t(frag);
  f[22] = 64;
  f[23] = proto;
  f[26] = 10, f[27] = 20, f[28] = 4, f[29] = 3;
  IPv4 d = *ParseIPv4(dst);
  for (int i = 0; i < 4; i++) f[30 + i] = uint8_t(d >> (24 - 8 * i));
  // The destination port is at 14 + 20 + 2 = 36, and 0x1f90 is 8080.
  f[36] = 0x1f, f[37] = 0x90;  // port 8080
  return f;
}

TEST(GuestPacketTest, NothingReachesTheHostsOwnSocketsPastTheHostAlias) {
  auto cfg = TestConfig();
  cfg.HostAliases = {*ParseIPv4("10.20.4.4")};
  constexpr uint8_t tcp = 6, udp = 17, icmp = 1;
  struct Case {
    std::string name;
    Frame f;
    bool dropped;
  } cases[] = {
      {"TCP to the host's loopback", Packet("127.0.0.1", tcp), true},
      {"UDP to the host's loopback", Packet("127.0.0.1", udp), true},
      {"ICMP to the host's loopback", Packet("127.0.0.1", icmp), true},
      {"the rest of 127.0.0.0/8", Packet("127.255.0.9", tcp), true},
      {"the unspecified address", Packet("0.0.0.0", tcp), true},
      {"the rest of 0.0.0.0/8", Packet("0.1.2.3", udp), true},
      {"an address of the subnet nobody holds", Packet("10.20.4.100", tcp), true},
      {"the subnet's broadcast address", Packet("10.20.4.255", udp), true},
      {"the subnet's own address", Packet("10.20.4.0", tcp), true},
      {"a later TCP fragment to the alias", Packet("10.20.4.4", tcp, 0x0001), true},
      {"a first TCP fragment to the alias", Packet("10.20.4.4", tcp, 0x2000), true},
      {"TCP to the alias", Packet("10.20.4.4", tcp), false},
      {"a UDP fragment to the alias", Packet("10.20.4.4", udp, 0x2000), false},
      {"the gateway (checked by port after)", Packet("10.20.4.254", udp), false},
      {"an outside address", Packet("192.0.2.7", tcp), false},
      {"an outside fragment", Packet("192.0.2.7", tcp, 0x2000), false},
      {"an address next to the loopback range", Packet("128.0.0.1", tcp), false},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the results of the others.
  for (const auto& c : cases) EXPECT_EQ(BypassesHostAlias(c.f, cfg), c.dropped) << c.name;

  Frame shortHeader = Packet("192.0.2.7", tcp);
  // The low half 4 means 4 * 4 = 16 bytes. The destination is outside the subnet and would pass,
  // so only the unreadable header can make the result true.
  shortHeader[14] = 0x44;  // a header length under 20 bytes
  EXPECT_TRUE(BypassesHostAlias(shortHeader, cfg)) << "a header that cannot be read";
  Frame arp(14 + 28, 0);
  arp[12] = 0x08, arp[13] = 0x06;
  // ARP is handled on its own path in FromGuest, so this check must leave it alone even though the
  // rest of the frame is zeros.
  EXPECT_FALSE(BypassesHostAlias(arp, cfg)) << "not IPv4";
}

}  // namespace
}  // namespace agent::vm::usernet
