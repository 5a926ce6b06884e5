/*
 * Checks the addresses requested for a network endpoint and copies endpoint settings. Validate
 * judges each address by itself, while IsInRange compares the IPv4 and IPv6 addresses with the
 * network's subnets through CheckInSubnets. Both collect failures and join them at the end, so one
 * bad address does not hide another. IsInRange does not run Validate first.
 */
#include "engine/api/types/network/endpoint.h"

#include <fmt/format.h>

#include "engine/api/types/network/join.h"

namespace engine::api::types::network {

namespace {

base::Error CheckInSubnets(const std::string& addr, const std::vector<const NetworkSubnet*>& subnets) {
  if (addr.empty()) return base::Error();
  const std::optional<IP> ip = ParseIP(addr);
  // Decides between the two failure messages once no subnet has matched.
  bool static_subnet = false;
  for (const NetworkSubnet* subnet : subnets) {
    // A subnet that is not static is passed over even when it contains the address.
    if (subnet == nullptr || !subnet->IsStatic()) continue;
    static_subnet = true;
    // An address that does not parse lies in no subnet.
    if (ip && subnet->Contains(*ip)) return base::Error();
  }
  if (static_subnet) {
    return base::New(fmt::format("no configured subnet or ip-range contain the IP address {}", addr));
  }
  return base::New(
      "user specified IP address is supported only when connecting to networks with user configured subnets");
}

}  // namespace

EndpointIPAMConfig EndpointIPAMConfig::Copy() const { return *this; }

base::Error EndpointIPAMConfig::Validate() const {
  std::vector<base::Error> errs;
  if (!IPv4Address.empty()) {
    auto ip = ParseIP(IPv4Address);
    if (!ip || !ip->Is4() || ip->IsUnspecified()) {
      errs.push_back(base::New(fmt::format("invalid IPv4 address: {}", IPv4Address)));
    }
  }
  if (!IPv6Address.empty()) {
    auto ip = ParseIP(IPv6Address);
    if (!ip || ip->Is4() || ip->IsUnspecified()) {
      errs.push_back(base::New(fmt::format("invalid IPv6 address: {}", IPv6Address)));
    }
  }
  for (const std::string& addr : LinkLocalIPs) {
    auto ip = ParseIP(addr);
    if (!ip || ip->IsUnspecified()) {
      errs.push_back(base::New(fmt::format("invalid link-local IP address: {}", addr)));
    }
  }
  return JoinErrors(std::move(errs));
}

base::Error EndpointIPAMConfig::IsInRange(const std::vector<const NetworkSubnet*>& v4_subnets,
                                          const std::vector<const NetworkSubnet*>& v6_subnets) const {
  std::vector<base::Error> errs;
  // A passing address adds an empty error, which JoinErrors drops, so success needs no test here.
  errs.push_back(CheckInSubnets(IPv4Address, v4_subnets));
  errs.push_back(CheckInSubnets(IPv6Address, v6_subnets));
  return JoinErrors(std::move(errs));
}

base::Error Validate(const std::optional<EndpointIPAMConfig>& cfg) {
  if (!cfg) return base::Error();
  return cfg->Validate();
}

EndpointSettings EndpointSettings::Copy() const {
  // Value semantics give every copied list and map a store of its own.
  EndpointSettings out = *this;
  if (IPAMConfig) out.IPAMConfig = IPAMConfig->Copy();
  return out;
}

}  // namespace engine::api::types::network
