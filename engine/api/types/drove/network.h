// Networks as the cluster sees them: the overlay networks tasks attach to,
// how a service or task names the networks it joins, and the ports it
// publishes.
//
//   spec.TaskTemplate.Networks.push_back({.Target = "backend", .Aliases = {"db"}});
//   drove::PortConfig p{.Protocol = "tcp", .TargetPort = 80, .PublishedPort = 8080};
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/network/network.h"

namespace engine::api::types::drove {

struct IPAMConfig {
  std::string Subnet;
  std::string Range;
  std::string Gateway;

  friend bool operator==(const IPAMConfig&, const IPAMConfig&) = default;
};
QV_JSON_RECORD(IPAMConfig, QV_FIELD(Subnet, OmitEmpty), QV_FIELD(Range, OmitEmpty), QV_FIELD(Gateway, OmitEmpty));

struct IPAMOptions {
  drove::Driver Driver;
  std::vector<IPAMConfig> Configs;

  friend bool operator==(const IPAMOptions&, const IPAMOptions&) = default;
};
QV_JSON_RECORD(IPAMOptions, QV_FIELD(Driver), QV_FIELD(Configs, OmitEmpty));

struct NetworkSpec : Annotations {
  std::optional<Driver> DriverConfiguration;
  bool IPv6Enabled = false;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  std::optional<drove::IPAMOptions> IPAMOptions;
  std::optional<network::ConfigReference> ConfigFrom;
  std::string Scope;

  friend bool operator==(const NetworkSpec&, const NetworkSpec&) = default;
};
QV_JSON_RECORD(NetworkSpec, QV_EMBED(Annotations), QV_FIELD(DriverConfiguration, OmitEmpty),
               QV_FIELD(IPv6Enabled, OmitEmpty), QV_FIELD(Internal, OmitEmpty), QV_FIELD(Attachable, OmitEmpty),
               QV_FIELD(Ingress, OmitEmpty), QV_FIELD(IPAMOptions, OmitEmpty), QV_FIELD(ConfigFrom, OmitEmpty),
               QV_FIELD(Scope, OmitEmpty));

struct Network : Meta {
  std::string ID;
  NetworkSpec Spec;
  Driver DriverState;
  std::optional<drove::IPAMOptions> IPAMOptions;

  friend bool operator==(const Network&, const Network&) = default;
};
QV_JSON_RECORD(Network, QV_FIELD(ID), QV_EMBED(Meta), QV_FIELD(Spec), QV_FIELD(DriverState),
               QV_FIELD(IPAMOptions, OmitEmpty));

// A task's place on a network.
struct NetworkAttachment {
  drove::Network Network;
  std::vector<std::string> Addresses;  // CIDRs

  friend bool operator==(const NetworkAttachment&, const NetworkAttachment&) = default;
};
QV_JSON_RECORD(NetworkAttachment, QV_FIELD(Network), QV_FIELD(Addresses, OmitEmpty));

// A network a service or task joins, by name or id, with its aliases there.
struct NetworkAttachmentConfig {
  std::string Target;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> DriverOpts;

  friend bool operator==(const NetworkAttachmentConfig&, const NetworkAttachmentConfig&) = default;
};
QV_JSON_RECORD(NetworkAttachmentConfig, QV_FIELD(Target, OmitEmpty), QV_FIELD(Aliases, OmitEmpty),
               QV_FIELD(DriverOpts, OmitEmpty));

// A published port.
struct PortConfig {
  std::string Name;
  std::string Protocol;  // "tcp", "udp", "sctp"
  uint32_t TargetPort = 0;
  uint32_t PublishedPort = 0;
  std::string PublishMode;  // "ingress", "host"

  friend bool operator==(const PortConfig&, const PortConfig&) = default;
};
QV_JSON_RECORD(PortConfig, QV_FIELD(Name, OmitEmpty), QV_FIELD(Protocol, OmitEmpty), QV_FIELD(TargetPort, OmitEmpty),
               QV_FIELD(PublishedPort, OmitEmpty), QV_FIELD(PublishMode, OmitEmpty));

}  // namespace engine::api::types::drove
