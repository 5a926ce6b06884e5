// The engine's system information (the answer of GET /info): counts,
// storage and logging drivers, kernel and OS facts, registry settings,
// runtimes, cluster state and warnings. Tools that pass an answer through
// (decode, change, encode) keep every field, so lists and maps the engine
// may send as null or empty are optional and keep that difference.
//
//   auto [info, err] = cli->Info(ctx);
//   if (!err) show(info.Name, info.ServerVersion);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "engine/api/types/drove/drove.h"
#include "engine/api/types/drove/node.h"
#include "engine/api/types/registry/registry.h"

namespace engine::api::types::system {

// A name and a value, written as a JSON list of two texts
// (["Backing Filesystem", "extfs"]).
struct KeyValue {
  std::string Key;
  std::string Value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
void JsonEncode(base::json::Output& out, const KeyValue& kv);
// Reads a list of texts; missing ones are empty and extra ones are dropped.
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, KeyValue* kv);
std::string JsonTypeName(base::json::Tag<KeyValue>);

// The plugins the engine has, by kind.
struct PluginsInfo {
  std::optional<std::vector<std::string>> Volume;
  std::optional<std::vector<std::string>> Network;
  std::optional<std::vector<std::string>> Authorization;
  std::optional<std::vector<std::string>> Log;

  friend bool operator==(const PluginsInfo&, const PluginsInfo&) = default;
};
QV_JSON_RECORD(PluginsInfo, QV_FIELD(Volume, EmptyNotNull), QV_FIELD(Network, EmptyNotNull),
               QV_FIELD(Authorization, EmptyNotNull), QV_FIELD(Log, EmptyNotNull));

// An OCI runtime the engine can run containers with.
struct Runtime {
  std::string Path;
  std::vector<std::string> Args;
  std::string Type;
  std::map<std::string, base::json::Value> Options;

  friend bool operator==(const Runtime&, const Runtime&) = default;
};
QV_JSON_RECORD(Runtime, QV_FIELD(Path, "path", OmitEmpty), QV_FIELD(Args, "runtimeArgs", OmitEmpty),
               QV_FIELD(Type, "runtimeType", OmitEmpty), QV_FIELD(Options, "options", OmitEmpty));

// A runtime with what the engine found out about it.
struct RuntimeWithStatus : Runtime {
  std::map<std::string, std::string> Status;

  friend bool operator==(const RuntimeWithStatus&, const RuntimeWithStatus&) = default;
};
QV_JSON_RECORD(RuntimeWithStatus, QV_EMBED(Runtime), QV_FIELD(Status, "status", OmitEmpty));

// The build a component runs.
struct Commit {
  std::string ID;
  std::string Expected;

  friend bool operator==(const Commit&, const Commit&) = default;
};
QV_JSON_RECORD(Commit, QV_FIELD(ID), QV_FIELD(Expected, OmitEmpty));

// A pool the engine takes network subnets from.
struct NetworkAddressPool {
  std::string Base;  // "10.10.0.0/16"
  int64_t Size = 0;  // prefix length of each subnet

  friend bool operator==(const NetworkAddressPool&, const NetworkAddressPool&) = default;
};
QV_JSON_RECORD(NetworkAddressPool, QV_FIELD(Base), QV_FIELD(Size));

struct FirewallInfo {
  std::string Driver;
  std::vector<KeyValue> Info;

  friend bool operator==(const FirewallInfo&, const FirewallInfo&) = default;
};
QV_JSON_RECORD(FirewallInfo, QV_FIELD(Driver, "Driver"), QV_FIELD(Info, "Info", OmitEmpty));

// A device the engine found and can hand to containers.
struct DeviceInfo {
  std::string Source;
  std::string ID;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
QV_JSON_RECORD(DeviceInfo, QV_FIELD(Source, "Source"), QV_FIELD(ID, "ID"));

struct ContainerdNamespaces {
  std::string Containers;
  std::string Plugins;

  friend bool operator==(const ContainerdNamespaces&, const ContainerdNamespaces&) = default;
};
QV_JSON_RECORD(ContainerdNamespaces, QV_FIELD(Containers), QV_FIELD(Plugins));

// The container supervisor the engine uses.
struct ContainerdInfo {
  std::string Address;
  ContainerdNamespaces Namespaces;

  friend bool operator==(const ContainerdInfo&, const ContainerdInfo&) = default;
};
QV_JSON_RECORD(ContainerdInfo, QV_FIELD(Address, OmitEmpty), QV_FIELD(Namespaces));

struct Info {
  std::string ID;
  int64_t Containers = 0;
  int64_t ContainersRunning = 0;
  int64_t ContainersPaused = 0;
  int64_t ContainersStopped = 0;
  int64_t Images = 0;
  std::string Driver;
  std::optional<std::vector<KeyValue>> DriverStatus;
  std::vector<KeyValue> SystemStatus;
  PluginsInfo Plugins;
  bool MemoryLimit = false;
  bool SwapLimit = false;
  bool KernelMemory = false;
  bool KernelMemoryTCP = false;
  bool CPUCfsPeriod = false;
  bool CPUCfsQuota = false;
  bool CPUShares = false;
  bool CPUSet = false;
  bool PidsLimit = false;
  bool IPv4Forwarding = false;
  bool Debug = false;
  int64_t NFd = 0;
  bool OomKillDisable = false;
  // The engine's count of its own running tasks, under the engine's key.
  int64_t NGoroutines = 0;
  std::string SystemTime;
  std::string LoggingDriver;
  std::string CgroupDriver;
  std::string CgroupVersion;
  int64_t NEventsListener = 0;
  std::string KernelVersion;
  std::string OperatingSystem;
  std::string OSVersion;
  std::string OSType;
  std::string Architecture;
  std::string IndexServerAddress;
  std::optional<registry::ServiceConfig> RegistryConfig;
  int64_t NCPU = 0;
  int64_t MemTotal = 0;
  std::optional<std::vector<drove::GenericResource>> GenericResources;
  std::string VelkorRootDir;
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  std::string Name;
  std::optional<std::vector<std::string>> Labels;
  bool ExperimentalBuild = false;
  std::string ServerVersion;
  std::optional<std::map<std::string, RuntimeWithStatus>> Runtimes;
  std::string DefaultRuntime;
  drove::Info Drove;
  bool LiveRestoreEnabled = false;
  std::string Isolation;
  std::string InitBinary;
  Commit ContainerdCommit;
  Commit RuncCommit;
  Commit InitCommit;
  std::optional<std::vector<std::string>> SecurityOptions;
  std::string ProductLicense;
  std::vector<NetworkAddressPool> DefaultAddressPools;
  std::optional<system::FirewallInfo> FirewallBackend;
  std::optional<std::vector<std::string>> CDISpecDirs;
  std::vector<DeviceInfo> DiscoveredDevices;
  std::optional<ContainerdInfo> Containerd;
  std::optional<std::vector<std::string>> Warnings;

  friend bool operator==(const Info&, const Info&) = default;
};
QV_JSON_RECORD(Info, QV_FIELD(ID), QV_FIELD(Containers), QV_FIELD(ContainersRunning), QV_FIELD(ContainersPaused),
               QV_FIELD(ContainersStopped), QV_FIELD(Images), QV_FIELD(Driver), QV_FIELD(DriverStatus, EmptyNotNull),
               QV_FIELD(SystemStatus, OmitEmpty), QV_FIELD(Plugins), QV_FIELD(MemoryLimit), QV_FIELD(SwapLimit),
               QV_FIELD(KernelMemory, OmitEmpty), QV_FIELD(KernelMemoryTCP, OmitEmpty),
               QV_FIELD(CPUCfsPeriod, "CpuCfsPeriod"), QV_FIELD(CPUCfsQuota, "CpuCfsQuota"), QV_FIELD(CPUShares),
               QV_FIELD(CPUSet), QV_FIELD(PidsLimit), QV_FIELD(IPv4Forwarding), QV_FIELD(Debug), QV_FIELD(NFd),
               QV_FIELD(OomKillDisable), QV_FIELD(NGoroutines), QV_FIELD(SystemTime), QV_FIELD(LoggingDriver),
               QV_FIELD(CgroupDriver), QV_FIELD(CgroupVersion, OmitEmpty), QV_FIELD(NEventsListener),
               QV_FIELD(KernelVersion), QV_FIELD(OperatingSystem), QV_FIELD(OSVersion), QV_FIELD(OSType),
               QV_FIELD(Architecture), QV_FIELD(IndexServerAddress), QV_FIELD(RegistryConfig), QV_FIELD(NCPU),
               QV_FIELD(MemTotal), QV_FIELD(GenericResources, EmptyNotNull), QV_FIELD(VelkorRootDir),
               QV_FIELD(HTTPProxy, "HttpProxy"), QV_FIELD(HTTPSProxy, "HttpsProxy"), QV_FIELD(NoProxy),
               QV_FIELD(Name), QV_FIELD(Labels, EmptyNotNull), QV_FIELD(ExperimentalBuild), QV_FIELD(ServerVersion),
               QV_FIELD(Runtimes, EmptyNotNull), QV_FIELD(DefaultRuntime), QV_FIELD(Drove),
               QV_FIELD(LiveRestoreEnabled), QV_FIELD(Isolation), QV_FIELD(InitBinary), QV_FIELD(ContainerdCommit),
               QV_FIELD(RuncCommit), QV_FIELD(InitCommit), QV_FIELD(SecurityOptions, EmptyNotNull),
               QV_FIELD(ProductLicense, OmitEmpty), QV_FIELD(DefaultAddressPools, OmitEmpty),
               QV_FIELD(FirewallBackend, "FirewallBackend", OmitEmpty), QV_FIELD(CDISpecDirs, EmptyNotNull),
               QV_FIELD(DiscoveredDevices, OmitEmpty), QV_FIELD(Containerd, OmitEmpty),
               QV_FIELD(Warnings, EmptyNotNull));

}  // namespace engine::api::types::system
