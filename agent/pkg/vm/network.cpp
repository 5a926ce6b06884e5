/*
 * Gives the gateway, the VM and a host alias fixed places in a subnet, and runs the user-mode
 * network that serves them on one end of a datagram socket pair. Starting checks the subnet,
 * builds the configuration from it and leaves a background task serving the descriptor. The
 * returned handle's dialer shares the network with that task, and stopping cancels the task and
 * waits for its end.
 */
#include "agent/pkg/vm/network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/pkg/logs/logs.h"
#include "base/fs.h"
#include "base/net/addr.h"
#include "base/task.h"
#include "engine/resolvconf/resolvconf.h"

namespace agent::vm {
namespace {

// Host number n of a subnet: counted from the first address, or back from the
// broadcast address when negative (-1 is the broadcast address itself).
base::Result<usernet::IPv4> hostAddress(const SubnetAddresses& s, int64_t n) {
  // Kept in 64 bits because a /0 has 2^32 addresses, one more than 32 bits can count. A /24 gives
  // 256, so n may run from -256 to 255.
  uint64_t size = uint64_t(1) << (32 - s.PrefixLength);
  if (n >= int64_t(size) || n < -int64_t(size))
    return base::Errorf("host number {} is outside the subnet {}/{}", n, usernet::FormatIPv4(s.Network),
                        s.PrefixLength);
  return n >= 0 ? usernet::IPv4(s.Network + uint64_t(n)) : usernet::IPv4(s.Network + size + n);
}

}  // namespace

base::Result<SubnetAddresses> subnetAddresses(const std::string& subnet) {
  SubnetAddresses s;
  auto slash = subnet.find('/');
  if (slash == std::string::npos) return base::Errorf("invalid CIDR address: {}", subnet);
  auto ip = usernet::ParseIPv4(subnet.substr(0, slash));
  std::string bits = subnet.substr(slash + 1);
  // Two digits at most keep std::stoi from throwing, and the digits-only test refuses the signs
  // and spaces it would accept.
  if (!ip || bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(bits) > 32)
    return base::Wrap(base::Errorf("invalid CIDR address: {}", subnet), "failed to parse subnet");
  s.PrefixLength = std::stoi(bits);
  uint32_t mask = s.PrefixLength == 0 ? 0 : ~uint32_t(0) << (32 - s.PrefixLength);
  s.Network = *ip & mask;
  // hostAddress reads Network and PrefixLength from s, so both must be set by now.
  auto gw = hostAddress(s, -2);
  if (!gw) return base::Wrap(gw.error(), "failed to calculate gateway IP");
  auto vm = hostAddress(s, 3);
  if (!vm) return base::Wrap(vm.error(), "failed to calculate vm IP");
  auto host = hostAddress(s, 4);
  if (!host) return base::Wrap(host.error(), "failed to calculate host IP");
  s.Gateway = *gw;
  s.VM = *vm;
  s.Host = *host;
  return s;
}

base::Result<base::net::StreamPtr> virtualNetworkDialer::DialContext(const base::Context& ctx,
                                                                     const std::string& network,
                                                                     const std::string& address) const {
  if (network != "tcp" && network != "tcp4") return base::Errorf("unsupported network: {}", network);
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return hp.error();
  auto ip = usernet::ParseIPv4(hp->host);
  if (!ip) return ip.error();
  int port = 0;
  // The length test comes before std::stoi, so the number fits an int: five digits reach 99999 at
  // most.
  if (hp->port.empty() || hp->port.size() > 5 || hp->port.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(hp->port)) <= 0 || port > 65535)
    return base::Errorf("invalid port {:?}", hp->port);
  return vn->Dial(ctx, *ip, port);
}

base::Result<GVProxy> startGVProxy(int hostFd, const std::string& subnet, const std::string& vmMAC,
                                   const std::string& resolvConf) {
  // Each failing return before the serving task starts must call this, as the caller has given the
  // descriptor away. From then on the task closes it.
  auto closeFd = [&] { ::close(hostFd); };
  auto log = logs::Logger();
  auto s = subnetAddresses(subnet);
  if (!s) {
    closeFd();
    return s.error();
  }
  log.Debug("Starting virtual network", "subnet", subnet, "gateway_ip", usernet::FormatIPv4(s->Gateway), "vm_ip",
            usernet::FormatIPv4(s->VM), "host_ip", usernet::FormatIPv4(s->Host));

  usernet::Config cfg;
  cfg.Network = s->Network;
  cfg.PrefixLength = s->PrefixLength;
  cfg.MTU = 1500;
  cfg.GatewayMAC = *usernet::ParseMAC(kGatewayMAC);
  cfg.GatewayIP = s->Gateway;
  auto mac = usernet::ParseMAC(vmMAC);
  if (!mac) {
    closeFd();
    return base::Wrap(mac.error(), "failed to create virtual network");
  }
  // The lease ties this MAC to the address handed out as VMAddress, so the guest's network card
  // must carry the same MAC.
  cfg.StaticLeases[*mac] = s->VM;
  cfg.HostAliases = {s->Host};
  if (auto f = engine::resolvconf::GetSpecific(resolvConf)) {
    cfg.DNSSearchDomains = engine::resolvconf::GetSearchDomains(f->Content);
  } else {
    log.Warn("Failed to load /etc/resolv.conf", "err", f.error());
  }

  auto vn = usernet::VirtualNetwork::New(std::move(cfg));
  if (!vn) {
    closeFd();
    return base::Wrap(vn.error(), "failed to create virtual network");
  }
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(hostFd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_DGRAM) {
    closeFd();
    return base::Wrap(base::New("not a datagram socket"), "failed to create vfkit connection");
  }

  // The network's life is its own, not any caller's.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto network = *vn;
  GVProxy p;
  // The task holds its own reference to the network and owns hostFd from here. TrySend does not
  // wait for a reader, so an error nobody collects cannot keep the descriptor from being closed.
  base::Task task = base::Go(
      [ctx = ctx, network, hostFd, log, failed = p.Failed] {
        log.Debug("Network proxy waiting for clients...");
        if (auto err = network->Serve(ctx, hostFd)) {
          log.Error("Failed to accept connection", "err", err);
          failed.TrySend(err);
        }
        log.Debug("Stopped network proxy");
        if (::close(hostFd) < 0)
          log.Warn("Error closing connection file descriptor", "err", base::Errorf("{}", base::fs::ErrnoText(errno)));
      },
      "usernet");

  p.Dialer = std::make_shared<virtualNetworkDialer>(network);
  p.VMAddress = usernet::FormatIPv4(s->VM);
  // Waiting for the task after the cancel means hostFd has been closed by the time Stop returns.
  p.Stop = [cancel = cancel, done = task.Done()] {
    cancel();
    done.Recv();
  };
  return p;
}

base::Error tune(int fd) {
  int snd = 1 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) < 0)
    return base::Wrap(base::Errorf("{}", base::fs::ErrnoText(errno)), "failed to set SO_SNDBUF");
  int rcv = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) < 0)
    return base::Wrap(base::Errorf("{}", base::fs::ErrnoText(errno)), "failed to set SO_RCVBUF");
  return {};
}

}  // namespace agent::vm
