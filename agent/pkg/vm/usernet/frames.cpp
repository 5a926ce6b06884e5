/*
 * Reads and builds raw Ethernet frames by byte offset, holding no state between calls. Length
 * checks come first in each function, because the small readers and writers index without any. A
 * DHCP answer passes through ParseDHCP, the lease lookup and a BOOTP body filled by Option, and is
 * wrapped in its headers last, when its length is known. In FromGuest, IsDHCPRequest is asked
 * before BypassesHostAlias, so DHCP messages are not judged by the address rules.
 */
#include "agent/pkg/vm/usernet/frames.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace agent::vm::usernet {
namespace {

constexpr size_t kEth = 14;
// Eight bytes of types, lengths and operation, then a MAC and an IPv4 address for sender and
// target: 8 + 2 * (6 + 4) = 28.
constexpr size_t kARP = 28;
constexpr size_t kUDP = 8;
// The part of a DHCP message with fixed offsets. The four cookie bytes follow it, so options start
// 240 bytes into the message.
constexpr size_t kBOOTPFixed = 236;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint32_t kLeaseSeconds = 3600;

// Big-endian read: bytes 08 06 give 0x0806. The caller must have checked that at + 1 is inside b.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
// Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
// shifted into the sign bit.
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void Put16(Frame& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(Frame& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
MAC MACAt(std::span<const uint8_t> b, size_t at) {
  MAC m;
  std::copy_n(b.begin() + at, 6, m.begin());
  return m;
}

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. A prefix of 24
// gives 0xffffff00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix); }

// The IPv4 header's length when f holds a whole IPv4 packet, else 0.
size_t IPv4HeaderLength(std::span<const uint8_t> f) {
  if (f.size() < kEth + 20 || EtherType(f) != kEtherIPv4) return 0;
  uint8_t vihl = f[kEth];
  // The low four bits count 4-byte words: 0x45 is version 4 with a 20-byte header, while 0x44
  // would mean 16 bytes and is refused.
  size_t ihl = size_t(vihl & 0x0f) * 4;
  // Only the header is checked to lie inside the frame. The total length field is not read, so
  // callers must compare f.size() themselves before they touch the payload.
  if ((vihl >> 4) != 4 || ihl < 20 || f.size() < kEth + ihl) return 0;
  return ihl;
}

// The fields of a client's message that the answer depends on or echoes. A type of 0 means no
// message type option was found, and requested stays empty when the client sent no option 50.
struct DHCPMessage {
  uint8_t type = 0;
  uint32_t xid = 0;
  uint16_t flags = 0;
  uint32_t ciaddr = 0;
  MAC chaddr{};
  std::optional<uint32_t> requested;
};

// Checks the fixed part, then walks the options. A truncated option rejects the whole message,
// while a known option with an unexpected length is only skipped; if one is repeated, the last
// value wins.
std::optional<DHCPMessage> ParseDHCP(std::span<const uint8_t> f) {
  size_t ihl = IPv4HeaderLength(f);
  if (ihl == 0 || f[kEth + 9] != 17) return std::nullopt;
  // Start of the BOOTP part: 14 + 20 + 8 = 42 when the IP header has no options.
  size_t b = kEth + ihl + kUDP;
  if (f.size() < b + kBOOTPFixed + 4) return std::nullopt;
  if (f[b] != 1 || f[b + 1] != 1 || f[b + 2] != 6) return std::nullopt;  // request, Ethernet
  if (std::memcmp(&f[b + kBOOTPFixed], kCookie, 4) != 0) return std::nullopt;
  DHCPMessage m;
  m.xid = Get32(f, b + 4);
  m.flags = Get16(f, b + 10);
  m.ciaddr = Get32(f, b + 12);
  m.chaddr = MACAt(f, b + 28);
  for (size_t i = b + kBOOTPFixed + 4; i < f.size();) {
    uint8_t code = f[i];
    if (code == 255) break;
    // Code 0 is a single padding byte without a length, so it must be handled before the length is
    // read.
    if (code == 0) {
      i++;
      continue;
    }
    // The order matters: the first half makes sure the length byte exists before the second half
    // uses it to find the value's end.
    if (i + 1 >= f.size() || i + 2 + f[i + 1] > f.size()) return std::nullopt;
    uint8_t len = f[i + 1];
    if (code == 53 && len == 1) m.type = f[i + 2];
    if (code == 50 && len == 4) m.requested = Get32(f, i + 2);
    i += 2 + len;
  }
  if (m.type == 0) return std::nullopt;
  return m;
}

void Option(Frame& b, uint8_t code, std::span<const uint8_t> value) {
  // Long values (a search list) are split over several options of one code.
  size_t at = 0;
  // The loop body runs at least once, so an empty value still writes its code with length 0. A
  // 300-byte value becomes two options, of 255 and 45 bytes.
  do {
    size_t n = std::min<size_t>(255, value.size() - at);
    b.push_back(code);
    b.push_back(uint8_t(n));
    b.insert(b.end(), value.begin() + at, value.begin() + at + n);
    at += n;
  } while (at < value.size());
}
void Option32(Frame& b, uint8_t code, uint32_t v) {
  uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  Option(b, code, x);
}

}  // namespace

uint16_t EtherType(std::span<const uint8_t> f) { return f.size() < kEth ? 0 : Get16(f, 12); }
MAC SourceMAC(std::span<const uint8_t> f) { return f.size() < kEth ? MAC{} : MACAt(f, 6); }

// The Internet checksum: 16-bit words are added, carries folded back in, and the sum inverted. The
// checksum field must be zero while computing; run over a finished header, the result is 0 when
// the stored value is right.
uint16_t IPChecksum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += Get16(h, i);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (h.size() % 2) sum += uint32_t(h.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::optional<Frame> AnswerARP(std::span<const uint8_t> f, const MAC& mac, const std::vector<IPv4>& addrs) {
  if (f.size() < kEth + kARP || EtherType(f) != kEtherARP) return std::nullopt;
  size_t a = kEth;
  // Accepts only Ethernet and IPv4 addresses (lengths 6 and 4) and operation 1, a request. Replies
  // are ignored here, and FromGuest passes them on to libslirp.
  if (Get16(f, a) != 1 || Get16(f, a + 2) != kEtherIPv4 || f[a + 4] != 6 || f[a + 5] != 4 ||
      Get16(f, a + 6) != 1)
    return std::nullopt;
  IPv4 target = Get32(f, a + 24);
  if (std::find(addrs.begin(), addrs.end(), target) == addrs.end()) return std::nullopt;
  // The reply goes to the sender MAC inside the ARP message, which is not compared with the
  // Ethernet source.
  MAC asker = MACAt(f, a + 8);
  IPv4 askerIP = Get32(f, a + 14);
  Frame r(kEth + kARP, 0);
  std::copy(asker.begin(), asker.end(), r.begin());
  std::copy(mac.begin(), mac.end(), r.begin() + 6);
  Put16(r, 12, kEtherARP);
  Put16(r, a, 1);
  Put16(r, a + 2, kEtherIPv4);
  r[a + 4] = 6;
  r[a + 5] = 4;
  Put16(r, a + 6, 2);
  std::copy(mac.begin(), mac.end(), r.begin() + a + 8);
  // The address asked for becomes the reply's sender address, which is how the guest comes to pair
  // it with mac.
  Put32(r, a + 14, target);
  std::copy(asker.begin(), asker.end(), r.begin() + a + 18);
  Put32(r, a + 24, askerIP);
  return r;
}

Frame GratuitousARP(const MAC& mac, IPv4 ip) {
  // The target MAC stays zero, as in an ordinary request; only the sender half carries mac.
  Frame r(kEth + kARP, 0);
  std::fill(r.begin(), r.begin() + 6, 0xff);
  std::copy(mac.begin(), mac.end(), r.begin() + 6);
  Put16(r, 12, kEtherARP);
  size_t a = kEth;
  Put16(r, a, 1);
  Put16(r, a + 2, kEtherIPv4);
  r[a + 4] = 6;
  r[a + 5] = 4;
  Put16(r, a + 6, 1);
  std::copy(mac.begin(), mac.end(), r.begin() + a + 8);
  Put32(r, a + 14, ip);
  Put32(r, a + 24, ip);
  return r;
}

bool IsDHCPRequest(std::span<const uint8_t> f) {
  size_t ihl = IPv4HeaderLength(f);
  if (ihl == 0 || f[kEth + 9] != 17 || f.size() < kEth + ihl + kUDP) return false;
  // Looks at the UDP destination port alone. FromGuest ends its handling of such a frame here even
  // when AnswerDHCP has no answer, so none of them reaches libslirp.
  return Get16(f, kEth + ihl + 2) == 67;
}

std::optional<Frame> AnswerDHCP(std::span<const uint8_t> f, const Config& cfg) {
  auto m = ParseDHCP(f);
  if (!m) return std::nullopt;
  // The lease is found by the hardware address inside the message, not by the Ethernet source.
  auto lease = cfg.StaticLeases.find(m->chaddr);
  if (lease == cfg.StaticLeases.end()) return std::nullopt;
  uint8_t reply;
  uint32_t yiaddr = lease->second;
  switch (m->type) {
    case 1:  // DISCOVER
      reply = 2;
      break;
    case 3: {  // REQUEST: selecting (option 50) or renewing (ciaddr)
      uint32_t asked = m->requested.value_or(m->ciaddr);
      reply = asked == lease->second ? 5 : 6;
      break;
    }
    case 8:  // INFORM
      reply = 5;
      // An INFORM comes from a client that already has its address, so it is given none, and no
      // lease time below.
      yiaddr = 0;
      break;
    default:
      return std::nullopt;
  }

  Frame bootp(kBOOTPFixed, 0);
  bootp[0] = 2;
  bootp[1] = 1;
  bootp[2] = 6;
  Put32(bootp, 4, m->xid);
  Put16(bootp, 10, m->flags);
  Put32(bootp, 12, m->ciaddr);
  if (reply != 6) Put32(bootp, 16, yiaddr);
  Put32(bootp, 20, cfg.GatewayIP);
  std::copy(m->chaddr.begin(), m->chaddr.end(), bootp.begin() + 28);
  bootp.insert(bootp.end(), std::begin(kCookie), std::end(kCookie));
  uint8_t type[1] = {reply};
  Option(bootp, 53, type);
  Option32(bootp, 54, cfg.GatewayIP);
  // A NAK carries only its type and the server's address: settings would make no sense for a
  // refused client.
  if (reply != 6) {
    if (m->type != 8) Option32(bootp, 51, kLeaseSeconds);
    Option32(bootp, 1, MaskOf(cfg.PrefixLength));
    Option32(bootp, 3, cfg.GatewayIP);
    Option32(bootp, 6, cfg.GatewayIP);
    uint8_t mtu[2] = {uint8_t(cfg.MTU >> 8), uint8_t(cfg.MTU)};
    Option(bootp, 26, mtu);
    if (!cfg.DNSSearchDomains.empty()) {
      auto list = EncodeSearchList(cfg.DNSSearchDomains);
      // Encoding drops invalid names, so the list can end up empty; Option would then write an
      // option without a value.
      if (!list.empty()) Option(bootp, 119, list);
    }
  }
  // The end mark has to come before the padding, which only fills the message up.
  bootp.push_back(255);
  while (bootp.size() < 300) bootp.push_back(0);  // the BOOTP minimum

  Frame r(kEth + 20 + kUDP, 0);
  std::copy(m->chaddr.begin(), m->chaddr.end(), r.begin());
  std::copy(cfg.GatewayMAC.begin(), cfg.GatewayMAC.end(), r.begin() + 6);
  Put16(r, 12, kEtherIPv4);
  size_t ip = kEth;
  r[ip] = 0x45;
  Put16(r, ip + 2, uint16_t(20 + kUDP + bootp.size()));
  r[ip + 8] = 64;
  r[ip + 9] = 17;
  Put32(r, ip + 12, cfg.GatewayIP);
  // Broadcast at the IP level although the Ethernet destination is the client's MAC, since a
  // client without an address yet cannot be reached by one.
  Put32(r, ip + 16, 0xffffffff);
  // Computed after the other header fields are set, while its own two bytes are still zero.
  Put16(r, ip + 10, IPChecksum(std::span(r).subspan(ip, 20)));
  size_t udp = ip + 20;
  Put16(r, udp, 67);
  Put16(r, udp + 2, 68);
  Put16(r, udp + 4, uint16_t(kUDP + bootp.size()));  // checksum 0: none, valid for IPv4
  r.insert(r.end(), bootp.begin(), bootp.end());
  return r;
}

// The fragment offset is not examined here. FromGuest calls this only for frames TCPSegment
// accepted, which leaves out later fragments.
std::optional<Frame> ResetTCP(std::span<const uint8_t> f, const MAC& mac) {
  if (f.size() < kEth + 20 || EtherType(f) != kEtherIPv4 || (f[kEth] >> 4) != 4 || f[kEth + 9] != 6)
    return std::nullopt;
  size_t ihl = size_t(f[kEth] & 0x0f) * 4;
  size_t total = Get16(f, kEth + 2);
  // The IP total length, not the frame's size, bounds the segment: short Ethernet frames are
  // padded, and padding counted as data would make the acknowledgement wrong.
  if (ihl < 20 || total < ihl + 20 || f.size() < kEth + total) return std::nullopt;
  size_t t = kEth + ihl;
  size_t off = size_t(f[t + 12] >> 4) * 4;
  uint8_t flags = f[t + 13];
  // A reset is never answered with a reset, or two ends could go on answering each other.
  if (off < 20 || ihl + off > total || (flags & 0x04)) return std::nullopt;
  // SYN and FIN take a sequence number each, as the data does.
  uint32_t ack = Get32(f, t + 4) + uint32_t(total - ihl - off) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x01) ? 1 : 0);
  // Chooses the form of the reset. A bare SYN with sequence number 1000 has no ACK, so it gets
  // RST|ACK acknowledging 1001.
  bool hasAck = flags & 0x10;
  Frame r(kEth + 40, 0);
  std::copy_n(f.begin() + 6, 6, r.begin());
  std::copy(mac.begin(), mac.end(), r.begin() + 6);
  Put16(r, 12, kEtherIPv4);
  size_t ip = kEth;
  r[ip] = 0x45;
  Put16(r, ip + 2, 40);
  Put16(r, ip + 6, 0x4000);
  r[ip + 8] = 64;
  r[ip + 9] = 6;
  std::copy_n(f.begin() + kEth + 16, 4, r.begin() + ip + 12);
  std::copy_n(f.begin() + kEth + 12, 4, r.begin() + ip + 16);
  Put16(r, ip + 10, IPChecksum(std::span(r).subspan(ip, 20)));
  size_t tcp = ip + 20;
  Put16(r, tcp, Get16(f, t + 2));
  Put16(r, tcp + 2, Get16(f, t));
  // A reset answers the sender's ACK with that sequence number, else with
  // zero and an ACK of what it sent (RFC 9293, 3.10.7.1).
  if (hasAck) Put32(r, tcp + 4, Get32(f, t + 8));
  else Put32(r, tcp + 8, ack);
  r[tcp + 12] = 5 << 4;
  r[tcp + 13] = hasAck ? 0x04 : 0x14;
  // TCP's checksum also covers the two addresses, the protocol and the segment length. This buffer
  // exists only for that sum and is not sent.
  std::vector<uint8_t> pseudo(r.begin() + ip + 12, r.begin() + ip + 20);
  pseudo.insert(pseudo.end(), {0, 6, 0, 20});
  pseudo.insert(pseudo.end(), r.begin() + tcp, r.end());
  Put16(r, tcp + 16, IPChecksum(pseudo));
  return r;
}

bool BypassesHostAlias(std::span<const uint8_t> f, const Config& cfg) {
  if (EtherType(f) != kEtherIPv4) return false;
  if (IPv4HeaderLength(f) == 0) return true;  // no header to check: libslirp drops it too
  IPv4 dst = Get32(f, kEth + 16);
  if ((dst >> 24) == 0 || (dst >> 24) == 127) return true;
  bool alias = std::find(cfg.HostAliases.begin(), cfg.HostAliases.end(), dst) != cfg.HostAliases.end();
  // The gateway is let through here because Allowed checks its ports afterwards. The subnet's own
  // and broadcast addresses count as bypassing like any other unheld one.
  if ((dst & MaskOf(cfg.PrefixLength)) == cfg.Network && dst != cfg.GatewayIP && !alias) return true;
  // The mask leaves out the don't-fragment bit: 0x4000 is an ordinary packet, 0x2000 a first
  // fragment, 0x0001 a later one.
  bool fragment = (Get16(f, kEth + 6) & 0x3fff) != 0;  // more fragments, or an offset
  return alias && fragment && f[kEth + 9] == 6;
}

void RewriteSender(Frame& f, const MAC& from, const MAC& to) {
  if (f.size() < kEth) return;
  // The ARP body repeats the sender's MAC, so both copies need changing; otherwise the guest would
  // learn the old one from the message itself.
  if (std::equal(from.begin(), from.end(), f.begin() + 6)) std::copy(to.begin(), to.end(), f.begin() + 6);
  if (EtherType(f) == kEtherARP && f.size() >= kEth + kARP &&
      std::equal(from.begin(), from.end(), f.begin() + kEth + 8))
    std::copy(to.begin(), to.end(), f.begin() + kEth + 8);
}

std::vector<uint8_t> EncodeSearchList(const std::vector<std::string>& domains) {
  std::vector<uint8_t> out;
  for (const auto& d : domains) {
    size_t start = 0;
    std::vector<uint8_t> name;
    bool ok = true;
    // The bound includes d.size() so that the last label, which no dot follows, is still taken;
    // start then moves past the end. "corp.test" becomes 4 corp 4 test 0.
    while (start <= d.size()) {
      size_t dot = d.find('.', start);
      if (dot == std::string::npos) dot = d.size();
      size_t n = dot - start;
      if (n > 63) ok = false;
      // Empty labels are skipped, so "corp.test." encodes like "corp.test". A zero length in the
      // middle would end the name early.
      if (n > 0) {
        name.push_back(uint8_t(n));
        name.insert(name.end(), d.begin() + start, d.begin() + dot);
      }
      start = dot + 1;
    }
    // With the closing zero byte added below, 254 gives the 255-byte limit on an encoded name.
    if (!ok || name.empty() || name.size() > 254) continue;  // not a valid name: leave it out
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
  }
  return out;
}

}  // namespace agent::vm::usernet
