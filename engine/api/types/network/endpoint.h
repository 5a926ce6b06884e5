// The networking part of a container: per-network endpoint settings with
// their copy and their IP address checks.
//
//   network::EndpointSettings ep = other.Copy();
//   if (auto err = ep.IPAMConfig->Validate()) return err;   // joined failures
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "engine/api/types/network/ip.h"

namespace engine::api::types::network {

// A subnet of a network, as the caller of the range check knows it.
class NetworkSubnet {
 public:
  virtual ~NetworkSubnet() = default;
  // Whether ip lies in the subnet.
  virtual bool Contains(const IP& ip) const = 0;
  // Whether the user configured the subnet.
  virtual bool IsStatic() const = 0;
};

// Addresses the user asked for on one network. Every field is left out of
// the JSON when empty.
struct EndpointIPAMConfig {
  std::string IPv4Address;
  std::string IPv6Address;
  std::vector<std::string> LinkLocalIPs;

  EndpointIPAMConfig Copy() const;

  // Checks the IPv4 address (an IPv4 address, not 0.0.0.0), the IPv6 address
  // (not IPv4, not ::) and each link-local address (any address but the
  // unspecified ones), in that order; the failures come joined: "invalid
  // IPv4 address: x", "invalid IPv6 address: x", "invalid link-local IP
  // address: x".
  [[nodiscard]] base::Error Validate() const;

  // Checks the IPv4 address against v4_subnets and the IPv6 address against
  // v6_subnets: an empty address passes, and so does one that a static
  // subnet contains. Failures (joined): "no configured subnet or ip-range
  // contain the IP address x" when static subnets exist, else "user specified
  // IP address is supported only when connecting to networks with user
  // configured subnets".
  [[nodiscard]] base::Error IsInRange(const std::vector<const NetworkSubnet*>& v4_subnets,
                                      const std::vector<const NetworkSubnet*>& v6_subnets) const;

  friend bool operator==(const EndpointIPAMConfig&, const EndpointIPAMConfig&) = default;
};
QV_JSON_RECORD(EndpointIPAMConfig, QV_FIELD(IPv4Address, OmitEmpty), QV_FIELD(IPv6Address, OmitEmpty),
               QV_FIELD(LinkLocalIPs, OmitEmpty));

// Validate of an absent configuration is success.
[[nodiscard]] base::Error Validate(const std::optional<EndpointIPAMConfig>& cfg);

// One container's endpoint on one network. JSON keys are the field names; an
// absent list or map is JSON null, a present one [] or {} even when empty.
struct EndpointSettings {
  std::optional<EndpointIPAMConfig> IPAMConfig;
  std::optional<std::vector<std::string>> Links;
  std::optional<std::vector<std::string>> Aliases;
  std::string MacAddress;
  std::optional<std::map<std::string, std::string>> DriverOpts;
  int64_t GwPriority = 0;
  // Filled in by the engine.
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  std::optional<std::vector<std::string>> DNSNames;

  // A copy with lists of its own; the IPAM configuration is copied by its
  // Copy (so its link-local list is always present).
  EndpointSettings Copy() const;

  friend bool operator==(const EndpointSettings&, const EndpointSettings&) = default;
};
QV_JSON_RECORD(EndpointSettings, QV_FIELD(IPAMConfig), QV_FIELD(Links, EmptyNotNull), QV_FIELD(Aliases, EmptyNotNull),
               QV_FIELD(MacAddress), QV_FIELD(DriverOpts, EmptyNotNull), QV_FIELD(GwPriority), QV_FIELD(NetworkID),
               QV_FIELD(EndpointID), QV_FIELD(Gateway), QV_FIELD(IPAddress), QV_FIELD(IPPrefixLen),
               QV_FIELD(IPv6Gateway), QV_FIELD(GlobalIPv6Address), QV_FIELD(GlobalIPv6PrefixLen),
               QV_FIELD(DNSNames, EmptyNotNull));

// The networks a container is to be connected to when created.
struct NetworkingConfig {
  // Network name to its endpoint settings (an entry may be absent: null).
  std::optional<std::map<std::string, std::optional<EndpointSettings>>> EndpointsConfig;

  friend bool operator==(const NetworkingConfig&, const NetworkingConfig&) = default;
};
QV_JSON_RECORD(NetworkingConfig, QV_FIELD(EndpointsConfig, EmptyNotNull));

// An address with its prefix length.
struct Address {
  std::string Addr;
  int64_t PrefixLen = 0;

  friend bool operator==(const Address&, const Address&) = default;
};
QV_JSON_RECORD(Address, QV_FIELD(Addr), QV_FIELD(PrefixLen));

}  // namespace engine::api::types::network
