// A network as the engine lists or inspects it, with its address management
// and its attached containers and services.
//
//   network::Inspect n;
//   if (auto err = base::json::Unmarshal(body, &n)) return err;
//   for (const auto& [id, ep] : n.Containers.value_or({})) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::api::types::network {

// One address pool of a network. Every field is left out when empty.
struct IPAMConfig {
  std::string Subnet;
  std::string IPRange;
  std::string Gateway;
  std::map<std::string, std::string> AuxAddress;  // JSON "AuxiliaryAddresses"

  friend bool operator==(const IPAMConfig&, const IPAMConfig&) = default;
};
QV_JSON_RECORD(IPAMConfig, QV_FIELD(Subnet, OmitEmpty), QV_FIELD(IPRange, OmitEmpty), QV_FIELD(Gateway, OmitEmpty),
               QV_FIELD(AuxAddress, "AuxiliaryAddresses", OmitEmpty));

// Address management of a network.
struct IPAM {
  std::string Driver;
  std::optional<std::map<std::string, std::string>> Options;
  std::optional<std::vector<IPAMConfig>> Config;

  friend bool operator==(const IPAM&, const IPAM&) = default;
};
QV_JSON_RECORD(IPAM, QV_FIELD(Driver), QV_FIELD(Options, EmptyNotNull), QV_FIELD(Config, EmptyNotNull));

// The network a configuration-only network's settings come from.
struct ConfigReference {
  std::string Network;

  friend bool operator==(const ConfigReference&, const ConfigReference&) = default;
};
QV_JSON_RECORD(ConfigReference, QV_FIELD(Network));

// A container's endpoint as the network sees it.
struct EndpointResource {
  std::string Name;
  std::string EndpointID;
  std::string MacAddress;
  std::string IPv4Address;
  std::string IPv6Address;

  friend bool operator==(const EndpointResource&, const EndpointResource&) = default;
};
QV_JSON_RECORD(EndpointResource, QV_FIELD(Name), QV_FIELD(EndpointID), QV_FIELD(MacAddress), QV_FIELD(IPv4Address),
               QV_FIELD(IPv6Address));

// A peer of an overlay network.
struct PeerInfo {
  std::string Name;
  std::string IP;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
QV_JSON_RECORD(PeerInfo, QV_FIELD(Name), QV_FIELD(IP));

// One task of a service on the network.
struct Task {
  std::string Name;
  std::string EndpointID;
  std::string EndpointIP;
  std::optional<std::map<std::string, std::string>> Info;

  friend bool operator==(const Task&, const Task&) = default;
};
QV_JSON_RECORD(Task, QV_FIELD(Name), QV_FIELD(EndpointID), QV_FIELD(EndpointIP), QV_FIELD(Info, EmptyNotNull));

// A service's presence on the network.
struct ServiceInfo {
  std::string VIP;
  std::optional<std::vector<std::string>> Ports;
  int64_t LocalLBIndex = 0;
  std::optional<std::vector<Task>> Tasks;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};
QV_JSON_RECORD(ServiceInfo, QV_FIELD(VIP), QV_FIELD(Ports, EmptyNotNull), QV_FIELD(LocalLBIndex),
               QV_FIELD(Tasks, EmptyNotNull));

// A network as listed or inspected. Lists and maps that may be absent are
// optional: absent is JSON null, present is [] or {} even when empty.
struct Inspect {
  std::string Name;
  std::string ID;       // JSON "Id"
  std::string Created;  // RFC 3339 text, kept as the engine wrote it
  std::string Scope;
  std::string Driver;
  bool EnableIPv4 = false;
  bool EnableIPv6 = false;
  network::IPAM IPAM;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  ConfigReference ConfigFrom;
  bool ConfigOnly = false;
  std::optional<std::map<std::string, EndpointResource>> Containers;
  std::optional<std::map<std::string, std::string>> Options;
  std::optional<std::map<std::string, std::string>> Labels;
  std::vector<PeerInfo> Peers;
  std::map<std::string, ServiceInfo> Services;

  friend bool operator==(const Inspect&, const Inspect&) = default;
};
QV_JSON_RECORD(Inspect, QV_FIELD(Name), QV_FIELD(ID, "Id"), QV_FIELD(Created), QV_FIELD(Scope), QV_FIELD(Driver),
               QV_FIELD(EnableIPv4), QV_FIELD(EnableIPv6), QV_FIELD(IPAM), QV_FIELD(Internal), QV_FIELD(Attachable),
               QV_FIELD(Ingress), QV_FIELD(ConfigFrom), QV_FIELD(ConfigOnly), QV_FIELD(Containers, EmptyNotNull),
               QV_FIELD(Options, EmptyNotNull), QV_FIELD(Labels, EmptyNotNull), QV_FIELD(Peers, OmitEmpty),
               QV_FIELD(Services, OmitEmpty));

}  // namespace engine::api::types::network
