// The engine's answers about containers: one entry of the list (Summary)
// and the inspect answer (InspectResponse), with the state, health, mounts
// and network settings they carry. Both survive a decode and encode pass
// with every field they know, so a proxy can rewrite them in flight.
//
//   container::InspectResponse c;
//   if (auto err = base::json::Unmarshal(body, &c)) return err;
//   if (c.State && c.State->Running) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/raw_message.h"
#include "base/json/record.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/hostconfig.h"
#include "engine/api/types/network/endpoint.h"
#include "engine/connections/nat/nat.h"

namespace engine::api::types::container {

// A published or exposed port of a listed container (a record, unlike the
// port text of nat::Port).
struct Port {
  std::string IP;
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;
  std::string Type;  // "tcp", "udp", "sctp"

  friend bool operator==(const Port&, const Port&) = default;
};
QV_JSON_RECORD(Port, QV_FIELD(IP, OmitEmpty), QV_FIELD(PrivatePort, "PrivatePort"), QV_FIELD(PublicPort, OmitEmpty),
               QV_FIELD(Type));

// A mount as the engine reports it.
struct MountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;

  friend bool operator==(const MountPoint&, const MountPoint&) = default;
};
QV_JSON_RECORD(MountPoint, QV_FIELD(Type, OmitEmpty), QV_FIELD(Name, OmitEmpty), QV_FIELD(Source),
               QV_FIELD(Destination), QV_FIELD(Driver, OmitEmpty), QV_FIELD(Mode), QV_FIELD(RW),
               QV_FIELD(Propagation));

// The part of the host configuration a list entry carries.
struct SummaryHostConfig {
  std::string NetworkMode;
  std::map<std::string, std::string> Annotations;

  friend bool operator==(const SummaryHostConfig&, const SummaryHostConfig&) = default;
};
QV_JSON_RECORD(SummaryHostConfig, QV_FIELD(NetworkMode, OmitEmpty), QV_FIELD(Annotations, OmitEmpty));

// The networks of a list entry.
struct NetworkSettingsSummary {
  std::optional<std::map<std::string, std::optional<network::EndpointSettings>>> Networks;

  friend bool operator==(const NetworkSettingsSummary&, const NetworkSettingsSummary&) = default;
};
QV_JSON_RECORD(NetworkSettingsSummary, QV_FIELD(Networks, EmptyNotNull));

// One container of the list answer.
struct Summary {
  std::string ID;  // JSON "Id"
  std::optional<std::vector<std::string>> Names;
  std::string Image;
  std::string ImageID;
  // The image manifest's OCI content descriptor, kept as the engine wrote it.
  std::optional<base::json::RawMessage> ImageManifestDescriptor;
  std::string Command;
  int64_t Created = 0;  // Unix seconds
  std::optional<std::vector<container::Port>> Ports;
  int64_t SizeRw = 0;
  int64_t SizeRootFs = 0;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string State;
  std::string Status;
  SummaryHostConfig HostConfig;
  std::optional<NetworkSettingsSummary> NetworkSettings;
  std::optional<std::vector<MountPoint>> Mounts;

  friend bool operator==(const Summary&, const Summary&) = default;
};
QV_JSON_RECORD(Summary, QV_FIELD(ID, "Id"), QV_FIELD(Names, EmptyNotNull), QV_FIELD(Image), QV_FIELD(ImageID),
               QV_FIELD(ImageManifestDescriptor, OmitEmpty), QV_FIELD(Command), QV_FIELD(Created),
               QV_FIELD(Ports, EmptyNotNull), QV_FIELD(SizeRw, OmitEmpty), QV_FIELD(SizeRootFs, OmitEmpty),
               QV_FIELD(Labels, EmptyNotNull), QV_FIELD(State), QV_FIELD(Status), QV_FIELD(HostConfig),
               QV_FIELD(NetworkSettings), QV_FIELD(Mounts, EmptyNotNull));

// One run of a health check. Times are RFC 3339 texts as the engine wrote
// them.
struct HealthcheckResult {
  std::string Start;
  std::string End;
  int64_t ExitCode = 0;
  std::string Output;

  friend bool operator==(const HealthcheckResult&, const HealthcheckResult&) = default;
};
QV_JSON_RECORD(HealthcheckResult, QV_FIELD(Start), QV_FIELD(End), QV_FIELD(ExitCode), QV_FIELD(Output));

// A container's health: "starting", "healthy", "unhealthy" or "none".
struct Health {
  std::string Status;
  int64_t FailingStreak = 0;
  std::optional<std::vector<HealthcheckResult>> Log;

  friend bool operator==(const Health&, const Health&) = default;
};
QV_JSON_RECORD(Health, QV_FIELD(Status), QV_FIELD(FailingStreak), QV_FIELD(Log, EmptyNotNull));

// The run state of an inspected container.
struct State {
  std::string Status;  // "created", "running", "paused", "restarting", "removing", "exited", "dead"
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<container::Health> Health;

  friend bool operator==(const State&, const State&) = default;
};
QV_JSON_RECORD(State, QV_FIELD(Status), QV_FIELD(Running), QV_FIELD(Paused), QV_FIELD(Restarting),
               QV_FIELD(OOMKilled), QV_FIELD(Dead), QV_FIELD(Pid), QV_FIELD(ExitCode), QV_FIELD(Error),
               QV_FIELD(StartedAt), QV_FIELD(FinishedAt), QV_FIELD(Health, OmitEmpty));

// The storage driver and its data.
struct DriverData {
  std::optional<std::map<std::string, std::string>> Data;
  std::string Name;

  friend bool operator==(const DriverData&, const DriverData&) = default;
};
QV_JSON_RECORD(DriverData, QV_FIELD(Data, "Data", EmptyNotNull), QV_FIELD(Name, "Name"));

// The inspect answer's own fields; inline in InspectResponse.
struct ContainerJSONBase {
  std::string ID;       // JSON "Id"
  std::string Created;  // as the engine writes it
  std::string Path;
  std::optional<std::vector<std::string>> Args;
  std::optional<container::State> State;
  std::string Image;
  std::string ResolvConfPath;
  std::string HostnamePath;
  std::string HostsPath;
  std::string LogPath;
  std::string Name;
  int64_t RestartCount = 0;
  std::string Driver;
  std::string Platform;
  std::string MountLabel;
  std::string ProcessLabel;
  std::string AppArmorProfile;
  std::optional<std::vector<std::string>> ExecIDs;
  std::optional<container::HostConfig> HostConfig;
  DriverData GraphDriver;
  std::optional<int64_t> SizeRw;
  std::optional<int64_t> SizeRootFs;

  friend bool operator==(const ContainerJSONBase&, const ContainerJSONBase&) = default;
};
QV_JSON_RECORD(ContainerJSONBase, QV_FIELD(ID, "Id"), QV_FIELD(Created), QV_FIELD(Path), QV_FIELD(Args, EmptyNotNull),
               QV_FIELD(State), QV_FIELD(Image), QV_FIELD(ResolvConfPath), QV_FIELD(HostnamePath),
               QV_FIELD(HostsPath), QV_FIELD(LogPath), QV_FIELD(Name), QV_FIELD(RestartCount), QV_FIELD(Driver),
               QV_FIELD(Platform), QV_FIELD(MountLabel), QV_FIELD(ProcessLabel), QV_FIELD(AppArmorProfile),
               QV_FIELD(ExecIDs, EmptyNotNull), QV_FIELD(HostConfig), QV_FIELD(GraphDriver),
               QV_FIELD(SizeRw, OmitEmpty), QV_FIELD(SizeRootFs, OmitEmpty));

// Sandbox-wide network settings; inline in NetworkSettings.
struct NetworkSettingsBase {
  std::string Bridge;
  std::string SandboxID;
  std::string SandboxKey;
  // Exposed ports with their host bindings (null for a port not published).
  std::optional<connections::nat::PortMap> Ports;
  bool HairpinMode = false;
  std::string LinkLocalIPv6Address;
  int64_t LinkLocalIPv6PrefixLen = 0;
  std::optional<std::vector<network::Address>> SecondaryIPAddresses;
  std::optional<std::vector<network::Address>> SecondaryIPv6Addresses;

  friend bool operator==(const NetworkSettingsBase&, const NetworkSettingsBase&) = default;
};
QV_JSON_RECORD(NetworkSettingsBase, QV_FIELD(Bridge), QV_FIELD(SandboxID), QV_FIELD(SandboxKey), QV_FIELD(Ports),
               QV_FIELD(HairpinMode), QV_FIELD(LinkLocalIPv6Address), QV_FIELD(LinkLocalIPv6PrefixLen),
               QV_FIELD(SecondaryIPAddresses, EmptyNotNull), QV_FIELD(SecondaryIPv6Addresses, EmptyNotNull));

// The default ("bridge") network's endpoint, as older clients read it;
// inline in NetworkSettings.
struct DefaultNetworkSettings {
  std::string EndpointID;
  std::string Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string MacAddress;

  friend bool operator==(const DefaultNetworkSettings&, const DefaultNetworkSettings&) = default;
};
QV_JSON_RECORD(DefaultNetworkSettings, QV_FIELD(EndpointID), QV_FIELD(Gateway), QV_FIELD(GlobalIPv6Address),
               QV_FIELD(GlobalIPv6PrefixLen), QV_FIELD(IPAddress), QV_FIELD(IPPrefixLen), QV_FIELD(IPv6Gateway),
               QV_FIELD(MacAddress));

// An inspected container's networking: the sandbox fields, the default
// network's fields, then every network it is connected to.
struct NetworkSettings : NetworkSettingsBase, DefaultNetworkSettings {
  std::optional<std::map<std::string, std::optional<network::EndpointSettings>>> Networks;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};
QV_JSON_RECORD(NetworkSettings, QV_EMBED(NetworkSettingsBase), QV_EMBED(DefaultNetworkSettings),
               QV_FIELD(Networks, EmptyNotNull));

// The inspect answer: the base fields inline, then mounts, configuration and
// network settings.
struct InspectResponse : ContainerJSONBase {
  std::optional<std::vector<MountPoint>> Mounts;
  std::optional<container::Config> Config;
  std::optional<container::NetworkSettings> NetworkSettings;
  // The image manifest's OCI content descriptor, kept as the engine wrote it.
  std::optional<base::json::RawMessage> ImageManifestDescriptor;

  friend bool operator==(const InspectResponse&, const InspectResponse&) = default;
};
QV_JSON_RECORD(InspectResponse, QV_EMBED(ContainerJSONBase), QV_FIELD(Mounts, EmptyNotNull), QV_FIELD(Config),
               QV_FIELD(NetworkSettings), QV_FIELD(ImageManifestDescriptor, OmitEmpty));

}  // namespace engine::api::types::container
