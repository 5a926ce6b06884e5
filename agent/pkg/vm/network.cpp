#include "agent/pkg/vm/network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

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
  if (!ip || bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(bits) > 32)
    return base::Wrap(base::Errorf("invalid CIDR address: {}", subnet), "failed to parse subnet");
  s.PrefixLength = std::stoi(bits);
  uint32_t mask = s.PrefixLength == 0 ? 0 : ~uint32_t(0) << (32 - s.PrefixLength);
  s.Network = *ip & mask;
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
  if (hp->port.empty() || hp->port.size() > 5 || hp->port.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(hp->port)) <= 0 || port > 65535)
    return base::Errorf("invalid port {:?}", hp->port);
  return vn->Dial(ctx, *ip, port);
}

base::Result<GVProxy> startGVProxy(int hostFd, const std::string& subnet, const std::string& vmMAC,
                                   const std::string& resolvConf) {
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
  base::Task task = base::Go(
      [ctx = ctx, network, hostFd, log] {
        log.Debug("Network proxy waiting for clients...");
        if (auto err = network->Serve(ctx, hostFd)) log.Error("Failed to accept connection", "err", err);
        log.Debug("Stopped network proxy");
        if (::close(hostFd) < 0)
          log.Warn("Error closing connection file descriptor", "err", base::Errorf("{}", base::fs::ErrnoText(errno)));
      },
      "usernet");

  GVProxy p;
  p.Dialer = std::make_shared<virtualNetworkDialer>(network);
  p.VMAddress = usernet::FormatIPv4(s->VM);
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

std::string normaliseMAC(const std::string& mac) {
  static const RE2 octet("0([A-Fa-f0-9](:|$))");
  std::string out = mac;
  RE2::GlobalReplace(&out, octet, "\\1");
  return out;
}

base::Result<std::string> GetIPAddressByMACAddress(const std::string& mac) {
  return getIPAddressFromFile(normaliseMAC(mac), kDHCPLeasesFile);
}

base::Result<std::string> getIPAddressFromFile(const std::string& normalisedMAC, const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  base::StringReader r(std::move(*text));
  auto parsed = parseDHCPdLeasesFile(r);
  if (parsed.Err) return parsed.Err;
  for (const auto& e : parsed.Entries)
    if (e.HWAddress == normalisedMAC) return e.IPAddress;
  return base::Errorf("could not find an IP address for {}", normalisedMAC);
}

ParsedLeases parseDHCPdLeasesFile(base::Reader& r) {
  ParsedLeases out;
  auto all = base::ReadAll(r);
  if (!all) {
    out.Err = all.error();
    return out;
  }
  constexpr size_t kMaxLine = 64 * 1024;
  DHCPEntry current;
  bool open = false;
  std::string_view rest = *all;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxLine) {
      out.Err = base::New("dhcp leases file: line too long");
      return out;
    }
    size_t b = raw.find_first_not_of(" \t\r\v\f");
    size_t e = raw.find_last_not_of(" \t\r\v\f");
    std::string line(b == std::string_view::npos ? std::string_view() : raw.substr(b, e - b + 1));
    if (line == "{") {
      if (open) {  // a block inside a block: the file is not what we know
        out.Err = base::Errorf("unable to parse line: {}", line);
        return out;
      }
      current = DHCPEntry{};
      open = true;
      continue;
    }
    if (line == "}") {
      if (!open) {
        out.Err = base::Errorf("unable to parse line: {}", line);
        return out;
      }
      out.Entries.push_back(current);
      open = false;
      continue;
    }
    if (line.empty()) continue;  // blank lines carry nothing
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      out.Entries.clear();
      out.Err = base::Errorf("invalid line in dhcp leases file: {}", line);
      return out;
    }
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (!open) {  // a key outside any block
      out.Err = base::Errorf("unable to parse line: {}", line);
      return out;
    }
    if (key == "name") {
      current.Name = value;
    } else if (key == "ip_address") {
      current.IPAddress = value;
    } else if (key == "hw_address") {
      if (value.size() < 2) {
        out.Err = base::Errorf("unable to parse line: {}", line);
        return out;
      }
      current.HWAddress = value.substr(2);
    } else if (key == "identifier") {
      current.ID = value;
    } else if (key == "lease") {
      current.Lease = value;
    }
    // Other keys are the server's business: a newer server must not stop every lookup.
  }
  return out;
}

}  // namespace agent::vm
