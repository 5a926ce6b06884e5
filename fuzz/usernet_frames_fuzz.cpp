// The user-mode network's own answers to the guest's Ethernet frames: ARP for
// the gateway and its aliases, DHCP with static leases (options of any
// length, overloaded fields, missing end markers), the check of where a
// packet would lead on the host, and the sender rewrite
// applied to every frame going to the guest. The guest is outside input;
// an answer is a well-formed frame addressed back to the asker.
#include "agent/pkg/vm/usernet/frames.h"
#include "base/check.h"
#include "fuzz/fuzz.h"

namespace {

using namespace agent::vm::usernet;

constexpr MAC kGateway = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd};
constexpr MAC kGuest = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

const Config& TheConfig() {
  static const Config cfg = [] {
    // 192.168.127.0/24, gateway .1, the guest .2, the host alias .254.
    Config c;
    c.Network = 0xC0A87F00;
    c.PrefixLength = 24;
    c.GatewayMAC = kGateway;
    c.GatewayIP = 0xC0A87F01;
    c.StaticLeases[kGuest] = 0xC0A87F02;
    c.HostAliases = {0xC0A87FFE};
    c.DNSSearchDomains = {"corp.example", "example"};
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Config& cfg = TheConfig();
  std::span<const uint8_t> f(data, size);
  (void)EtherType(f);
  if (f.size() >= 14) (void)SourceMAC(f);
  std::vector<IPv4> ours = cfg.HostAliases;
  ours.push_back(cfg.GatewayIP);
  if (auto r = AnswerARP(f, cfg.GatewayMAC, ours)) {
    QV_CHECK(r->size() >= 42);
    QV_CHECK(EtherType(*r) == kEtherARP);
    QV_CHECK(SourceMAC(*r) == cfg.GatewayMAC);
  }
  if (IsDHCPRequest(f)) {
    if (auto r = AnswerDHCP(f, cfg)) {
      QV_CHECK(r->size() >= 14 + 20 + 8 + 236);
      QV_CHECK(EtherType(*r) == kEtherIPv4);
      QV_CHECK(IPChecksum(std::span(*r).subspan(14, 20)) == 0);
      QV_CHECK(SourceMAC(*r) == cfg.GatewayMAC);
    }
  }
  // Whatever else it holds, a readable IPv4 header to the loopback is dropped.
  bool dropped = BypassesHostAlias(f, cfg);
  if (EtherType(f) == kEtherIPv4 && f.size() >= 14 + 20 && f[14] == 0x45 && f[30] == 127) QV_CHECK(dropped);
  Frame copy(f.begin(), f.end());
  RewriteSender(copy, kGuest, kGateway);
  QV_CHECK(copy.size() == f.size());
  return 0;
}
