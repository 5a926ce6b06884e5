// A user-mode TCP/IP network for one VM: a virtual switch on a datagram
// socket (one Ethernet frame per datagram), a gateway with DHCP (static leases
// only) and DNS, outbound TCP and UDP carried by the host's own sockets, NAT of
// a host alias to the host's loopback, and TCP dialing from the host into the
// guest.
//
//   auto vn = usernet::VirtualNetwork::New(cfg);          // Result<Ptr>
//   base::Go([&] { (*vn)->Serve(ctx, hostEndFd); });     // until ctx ends
//   auto conn = (*vn)->Dial(ctx, "10.20.4.3", 22);       // into the guest
//
// libslirp carries the TCP/IP work; it is not thread-safe, so one serving task
// owns it and `Dial` hands its request to that task. ARP for the gateway's
// addresses and DHCP are answered here, in front of libslirp, so that the
// gateway has the configured MAC and every lease is static.
//
// Thread-safety: `Dial` may be called from any task while `Serve` runs; `Serve`
// runs once per network.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/stream.h"
#include "base/result.h"

namespace agent::vm::usernet {

using MAC = std::array<uint8_t, 6>;

// An IPv4 address in host byte order.
using IPv4 = uint32_t;

[[nodiscard]] base::Result<MAC> ParseMAC(const std::string& text);
[[nodiscard]] base::Result<IPv4> ParseIPv4(const std::string& text);
std::string FormatIPv4(IPv4 ip);

struct Config {
  IPv4 Network = 0;  // the subnet's first address
  int PrefixLength = 24;
  int MTU = 1500;
  MAC GatewayMAC{};
  IPv4 GatewayIP = 0;
  // MAC text (lower case, as ParseMAC reads it) to the address leased to it;
  // DHCP requests of any other MAC get no answer.
  std::map<MAC, IPv4> StaticLeases;
  // Addresses of the virtual network whose connections go to the host's
  // 127.0.0.1 (every port). At most one is supported.
  std::vector<IPv4> HostAliases;
  std::vector<std::string> DNSSearchDomains;
};

class VirtualNetwork {
 public:
  using Ptr = std::shared_ptr<VirtualNetwork>;

  // Fails on a configuration the network cannot serve (no gateway in the
  // subnet, more than one host alias) or when libslirp cannot be set up.
  [[nodiscard]] static base::Result<Ptr> New(Config cfg);
  virtual ~VirtualNetwork() = default;

  // Serves the datagram socket fd (the switch's end of the pair) until ctx
  // ends or the socket fails; returns nil on the context's end and the
  // socket's error otherwise. fd stays open; the caller closes it.
  virtual base::Error Serve(const base::Context& ctx, int fd) = 0;

  // A TCP connection from the gateway to ip:port in the virtual network,
  // handed over once the guest has accepted it. The host side is a unix
  // socket in a folder only this user can enter, so no other local user can
  // reach the guest through it. Fails when the network is not serving, as
  // refused (ECONNREFUSED) when the guest resets the connection, and with
  // ctx's error when the guest has not answered by then.
  [[nodiscard]] virtual base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, IPv4 ip,
                                                                int port) = 0;
};

}  // namespace agent::vm::usernet
