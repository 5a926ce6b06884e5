// The VM's network card on the user-mode network: the switch on the host end
// of a datagram socket pair, the dialer into the guest, the socket tuning of
// the VM's end, and the address lookup in the host DHCP server's leases file
// that the NAT attachment relies on.
//
//   auto p = vm::startGVProxy(hostFd, "10.20.4.0/24", "5a:94:ef:e4:0c:01");
//   auto conn = p->Dialer->DialContext(ctx, "tcp", p->VMAddress + ":22");
//   p->Stop();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/vm/usernet/network.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/io.h"
#include "base/net/stream.h"
#include "base/result.h"

namespace agent::vm {

inline constexpr const char* kDefaultSubnet = "10.20.4.0/24";
inline constexpr const char* kGatewayMAC = "5a:94:ef:e4:0c:dd";
inline constexpr const char* kDHCPLeasesFile = "/var/db/dhcpd_leases";

// Dials TCP connections from the gateway into the running virtual network.
// Several tasks may dial at once.
class virtualNetworkDialer {
 public:
  explicit virtualNetworkDialer(usernet::VirtualNetwork::Ptr vn) : vn(std::move(vn)) {}
  // Only "tcp" and "tcp4" are served ("unsupported network: %s" otherwise);
  // address is an IPv4 literal and a port.
  [[nodiscard]] base::Result<base::net::StreamPtr> DialContext(const base::Context& ctx, const std::string& network,
                                                               const std::string& address) const;

  usernet::VirtualNetwork::Ptr vn;
};

struct GVProxy {
  std::shared_ptr<virtualNetworkDialer> Dialer;
  // Ends the network and closes the host end of the pair; later calls do
  // nothing. Returns once the network task has ended.
  std::function<void()> Stop;
  std::string VMAddress;
  // Gets the switch's error once if serving fails (nothing after Stop): a
  // start under way must not wait for a guest it can no longer reach.
  base::Chan<base::Error> Failed = base::MakeChan<base::Error>(1);
};

// The addresses of a subnet's roles: gateway (host -2), VM (3), host alias (4).
struct SubnetAddresses {
  usernet::IPv4 Network = 0;
  int PrefixLength = 0;
  usernet::IPv4 Gateway = 0, VM = 0, Host = 0;
};
[[nodiscard]] base::Result<SubnetAddresses> subnetAddresses(const std::string& subnet);

// Starts the user-mode network on hostFd (which it owns from then on, also on
// failure) for the VM with the given MAC address. resolvConf is the host
// resolver configuration read for search domains.
[[nodiscard]] base::Result<GVProxy> startGVProxy(int hostFd, const std::string& subnet, const std::string& vmMAC,
                                                 const std::string& resolvConf = "/etc/resolv.conf");

// Sets the VM end's buffers: send 1 MiB, receive 4 MiB.
[[nodiscard]] base::Error tune(int fd);

struct DHCPEntry {
  std::string Name;
  std::string IPAddress;
  std::string HWAddress;
  std::string ID;
  std::string Lease;
};

// The address the host's DHCP server leased to mac (leading zeros of its
// octets dropped, as the server writes them), from kDHCPLeasesFile.
[[nodiscard]] base::Result<std::string> GetIPAddressByMACAddress(const std::string& mac);
[[nodiscard]] base::Result<std::string> getIPAddressFromFile(const std::string& normalisedMAC,
                                                             const std::string& path);
// The MAC text with each two-digit octet's leading zero dropped.
std::string normaliseMAC(const std::string& mac);

struct ParsedLeases {
  std::vector<DHCPEntry> Entries;
  base::Error Err;
};
// Parses the leases file's blocks, skipping blank lines and unknown keys; on a
// failure Entries holds what was complete before it (none for a line without
// "=").
ParsedLeases parseDHCPdLeasesFile(base::Reader& r);

}  // namespace agent::vm
