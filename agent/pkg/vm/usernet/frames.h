// Ethernet frames the switch answers itself, in front of libslirp: ARP for the
// gateway's addresses, DHCP with static leases, and the MAC rewriting that
// gives the gateway its configured address. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/pkg/vm/usernet/network.h"

namespace agent::vm::usernet {

using Frame = std::vector<uint8_t>;

inline constexpr uint16_t kEtherARP = 0x0806;
inline constexpr uint16_t kEtherIPv4 = 0x0800;

uint16_t EtherType(std::span<const uint8_t> f);
MAC SourceMAC(std::span<const uint8_t> f);

// The reply to an ARP request from the guest for one of addrs, answered with
// mac; nothing for any other frame.
std::optional<Frame> AnswerARP(std::span<const uint8_t> f, const MAC& mac, const std::vector<IPv4>& addrs);

// The announcement "ip is at mac" (a request for its own address).
Frame GratuitousARP(const MAC& mac, IPv4 ip);

// True when f is an IPv4 UDP datagram to port 67 (a DHCP client's message).
bool IsDHCPRequest(std::span<const uint8_t> f);

// The server's answer to a DHCP message: OFFER for DISCOVER, ACK (or NAK for
// another address) for REQUEST, ACK without address for INFORM. Nothing for
// a MAC without a static lease, malformed input or other message types.
std::optional<Frame> AnswerDHCP(std::span<const uint8_t> f, const Config& cfg);

// Replaces the MAC `from` by `to` wherever a frame carries it as a sender:
// the Ethernet source, and the sender hardware address of an ARP message.
void RewriteSender(Frame& f, const MAC& from, const MAC& to);

// The RFC 1035 encoding of a domain list as DHCP option 119 carries it
// (no compression).
std::vector<uint8_t> EncodeSearchList(const std::vector<std::string>& domains);

uint16_t IPChecksum(std::span<const uint8_t> header);

// What a closed port answers to the IPv4 TCP segment f: RST|ACK from f's
// destination back to its sender, the Ethernet source being mac. Nothing
// for a frame that is not a TCP segment or is itself a reset.
std::optional<Frame> ResetTCP(std::span<const uint8_t> f, const MAC& mac);

// True for an IPv4 packet from the guest that libslirp would carry to this
// machine's own sockets past the host alias's check, and that nothing
// legitimate sends: to 0.0.0.0/8 or 127.0.0.0/8 (its host sockets connect
// there as they stand: the host's loopback), to an address of the subnet
// other than the gateway and the host aliases (libslirp takes every one of
// them for the host's loopback), and a TCP fragment to a host alias (whose
// ports are checked on whole TCP headers, which a fragment can split).
// A frame of IPv4's type with no whole IPv4 header counts as one too.
bool BypassesHostAlias(std::span<const uint8_t> f, const Config& cfg);

}  // namespace agent::vm::usernet
