// The host side of a container: mounts, published ports, namespaces,
// restart policy and resource limits. Sent with create (and, for the
// resources, with update); part of the inspect answer.
//
//   container::HostConfig hc;
//   hc.PortBindings = nat::PortMap{{"80/tcp", {{"127.0.0.1", ""}}}};
//   hc.Memory = 512 << 20;            // a Resources field, inline in JSON
//   hc.Mounts.push_back(bind_mount);  // JSON "Mounts", left out when empty
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "engine/api/types/blkiodev/blkiodev.h"
#include "engine/api/types/container/modes.h"
#include "engine/api/types/mount/mount.h"
#include "engine/api/types/strslice/strslice.h"
#include "engine/connections/nat/nat.h"
#include "engine/units/ulimit.h"

namespace engine::api::types::container {

// A terminal's size; JSON [height, width].
struct ConsoleSize {
  uint64_t Height = 0;
  uint64_t Width = 0;

  friend bool operator==(const ConsoleSize&, const ConsoleSize&) = default;
};
void JsonEncode(base::json::Output& out, const ConsoleSize& s);
// Reads a list of numbers; missing ones are 0 and extra ones are dropped.
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ConsoleSize* s);
std::string JsonTypeName(base::json::Tag<ConsoleSize>);

// The logging driver and its options.
struct LogConfig {
  std::string Type;
  std::optional<std::map<std::string, std::string>> Config;

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};
QV_JSON_RECORD(LogConfig, QV_FIELD(Type), QV_FIELD(Config, EmptyNotNull));

// A host device made available in the container.
struct DeviceMapping {
  std::string PathOnHost;
  std::string PathInContainer;
  std::string CgroupPermissions;

  friend bool operator==(const DeviceMapping&, const DeviceMapping&) = default;
};
QV_JSON_RECORD(DeviceMapping, QV_FIELD(PathOnHost), QV_FIELD(PathInContainer), QV_FIELD(CgroupPermissions));

// A request for devices from a device driver (GPUs, for example).
struct DeviceRequest {
  std::string Driver;
  int64_t Count = 0;  // -1: all
  std::optional<std::vector<std::string>> DeviceIDs;
  // Alternatives (any one list) of capabilities that must all be present.
  std::optional<std::vector<std::vector<std::string>>> Capabilities;
  std::optional<std::map<std::string, std::string>> Options;

  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};
QV_JSON_RECORD(DeviceRequest, QV_FIELD(Driver), QV_FIELD(Count), QV_FIELD(DeviceIDs, EmptyNotNull),
               QV_FIELD(Capabilities, EmptyNotNull), QV_FIELD(Options, EmptyNotNull));

// Resource limits; inline in HostConfig and UpdateConfig (they derive from
// it, and its fields stand at their level in JSON).
struct Resources {
  int64_t CPUShares = 0;  // JSON "CpuShares"
  int64_t Memory = 0;
  int64_t NanoCPUs = 0;  // JSON "NanoCpus"

  std::string CgroupParent;
  uint16_t BlkioWeight = 0;
  std::optional<std::vector<blkiodev::WeightDevice>> BlkioWeightDevice;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceReadBps;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceWriteBps;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceReadIOps;
  std::optional<std::vector<blkiodev::ThrottleDevice>> BlkioDeviceWriteIOps;
  int64_t CPUPeriod = 0;           // JSON "CpuPeriod"
  int64_t CPUQuota = 0;            // JSON "CpuQuota"
  int64_t CPURealtimePeriod = 0;   // JSON "CpuRealtimePeriod"
  int64_t CPURealtimeRuntime = 0;  // JSON "CpuRealtimeRuntime"
  std::string CpusetCpus;
  std::string CpusetMems;
  std::optional<std::vector<DeviceMapping>> Devices;
  std::optional<std::vector<std::string>> DeviceCgroupRules;
  std::optional<std::vector<DeviceRequest>> DeviceRequests;
  // Older engines only; left out when 0.
  int64_t KernelMemory = 0;
  int64_t KernelMemoryTCP = 0;
  int64_t MemoryReservation = 0;
  int64_t MemorySwap = 0;
  std::optional<int64_t> MemorySwappiness;
  std::optional<bool> OomKillDisable;
  std::optional<int64_t> PidsLimit;
  std::optional<std::vector<units::Ulimit>> Ulimits;

  int64_t CPUCount = 0;    // JSON "CpuCount"
  int64_t CPUPercent = 0;  // JSON "CpuPercent"
  uint64_t IOMaximumIOps = 0;
  uint64_t IOMaximumBandwidth = 0;

  friend bool operator==(const Resources&, const Resources&) = default;
};
QV_JSON_RECORD(Resources, QV_FIELD(CPUShares, "CpuShares"), QV_FIELD(Memory), QV_FIELD(NanoCPUs, "NanoCpus"),
               QV_FIELD(CgroupParent), QV_FIELD(BlkioWeight), QV_FIELD(BlkioWeightDevice, EmptyNotNull),
               QV_FIELD(BlkioDeviceReadBps, EmptyNotNull), QV_FIELD(BlkioDeviceWriteBps, EmptyNotNull),
               QV_FIELD(BlkioDeviceReadIOps, EmptyNotNull), QV_FIELD(BlkioDeviceWriteIOps, EmptyNotNull),
               QV_FIELD(CPUPeriod, "CpuPeriod"), QV_FIELD(CPUQuota, "CpuQuota"),
               QV_FIELD(CPURealtimePeriod, "CpuRealtimePeriod"), QV_FIELD(CPURealtimeRuntime, "CpuRealtimeRuntime"),
               QV_FIELD(CpusetCpus), QV_FIELD(CpusetMems), QV_FIELD(Devices, EmptyNotNull),
               QV_FIELD(DeviceCgroupRules, EmptyNotNull), QV_FIELD(DeviceRequests, EmptyNotNull),
               QV_FIELD(KernelMemory, OmitEmpty), QV_FIELD(KernelMemoryTCP, OmitEmpty), QV_FIELD(MemoryReservation),
               QV_FIELD(MemorySwap), QV_FIELD(MemorySwappiness), QV_FIELD(OomKillDisable), QV_FIELD(PidsLimit),
               QV_FIELD(Ulimits, EmptyNotNull), QV_FIELD(CPUCount, "CpuCount"), QV_FIELD(CPUPercent, "CpuPercent"),
               QV_FIELD(IOMaximumIOps), QV_FIELD(IOMaximumBandwidth));

// Lists and maps without an omit rule are optional: absent is JSON null,
// present is [] or {} even when empty.
struct HostConfig : Resources {
  // Bind mounts: "source:target[:options]".
  std::optional<std::vector<std::string>> Binds;
  std::string ContainerIDFile;
  container::LogConfig LogConfig;
  container::NetworkMode NetworkMode;
  std::optional<connections::nat::PortMap> PortBindings;
  container::RestartPolicy RestartPolicy;
  bool AutoRemove = false;
  std::string VolumeDriver;
  std::optional<std::vector<std::string>> VolumesFrom;
  container::ConsoleSize ConsoleSize;
  std::map<std::string, std::string> Annotations;

  std::optional<strslice::StrSlice> CapAdd;
  std::optional<strslice::StrSlice> CapDrop;
  container::CgroupnsMode CgroupnsMode;
  std::optional<std::vector<std::string>> DNS;         // JSON "Dns"
  std::optional<std::vector<std::string>> DNSOptions;  // JSON "DnsOptions"
  std::optional<std::vector<std::string>> DNSSearch;   // JSON "DnsSearch"
  std::optional<std::vector<std::string>> ExtraHosts;
  std::optional<std::vector<std::string>> GroupAdd;
  container::IpcMode IpcMode;
  CgroupSpec Cgroup;
  std::optional<std::vector<std::string>> Links;
  int64_t OomScoreAdj = 0;
  container::PidMode PidMode;
  bool Privileged = false;
  bool PublishAllPorts = false;
  bool ReadonlyRootfs = false;
  std::optional<std::vector<std::string>> SecurityOpt;
  std::map<std::string, std::string> StorageOpt;
  std::map<std::string, std::string> Tmpfs;  // path to mount options
  container::UTSMode UTSMode;
  container::UsernsMode UsernsMode;
  int64_t ShmSize = 0;
  std::map<std::string, std::string> Sysctls;
  std::string Runtime;

  container::Isolation Isolation;

  // (the Resources fields stand here)

  std::vector<mount::Mount> Mounts;
  std::optional<std::vector<std::string>> MaskedPaths;
  std::optional<std::vector<std::string>> ReadonlyPaths;
  std::optional<bool> Init;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};
QV_JSON_RECORD(HostConfig, QV_FIELD(Binds, EmptyNotNull), QV_FIELD(ContainerIDFile), QV_FIELD(LogConfig),
               QV_FIELD(NetworkMode), QV_FIELD(PortBindings), QV_FIELD(RestartPolicy), QV_FIELD(AutoRemove),
               QV_FIELD(VolumeDriver), QV_FIELD(VolumesFrom, EmptyNotNull), QV_FIELD(ConsoleSize),
               QV_FIELD(Annotations, OmitEmpty), QV_FIELD(CapAdd), QV_FIELD(CapDrop), QV_FIELD(CgroupnsMode),
               QV_FIELD(DNS, "Dns", EmptyNotNull), QV_FIELD(DNSOptions, "DnsOptions", EmptyNotNull),
               QV_FIELD(DNSSearch, "DnsSearch", EmptyNotNull), QV_FIELD(ExtraHosts, EmptyNotNull),
               QV_FIELD(GroupAdd, EmptyNotNull), QV_FIELD(IpcMode), QV_FIELD(Cgroup), QV_FIELD(Links, EmptyNotNull),
               QV_FIELD(OomScoreAdj), QV_FIELD(PidMode), QV_FIELD(Privileged), QV_FIELD(PublishAllPorts),
               QV_FIELD(ReadonlyRootfs), QV_FIELD(SecurityOpt, EmptyNotNull), QV_FIELD(StorageOpt, OmitEmpty),
               QV_FIELD(Tmpfs, OmitEmpty), QV_FIELD(UTSMode), QV_FIELD(UsernsMode), QV_FIELD(ShmSize),
               QV_FIELD(Sysctls, OmitEmpty), QV_FIELD(Runtime, OmitEmpty), QV_FIELD(Isolation), QV_EMBED(Resources),
               QV_FIELD(Mounts, OmitEmpty), QV_FIELD(MaskedPaths, EmptyNotNull),
               QV_FIELD(ReadonlyPaths, EmptyNotNull), QV_FIELD(Init, OmitEmpty));

// The body of an update: new resource limits and restart policy.
struct UpdateConfig : Resources {
  container::RestartPolicy RestartPolicy;

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};
QV_JSON_RECORD(UpdateConfig, QV_EMBED(Resources), QV_FIELD(RestartPolicy));

}  // namespace engine::api::types::container
