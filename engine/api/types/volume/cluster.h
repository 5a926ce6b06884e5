// The clustering side of a volume: how a cluster volume is to be provided
// (its spec) and what the cluster knows of it. Plain volumes have none.
//
//   volume::ClusterVolumeSpec spec{.Group = "db", .Availability = "active"};
//   cli->VolumeUpdate(ctx, id, v.ClusterVolume->Version, {.Spec = spec});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/common.h"

namespace engine::api::types::volume {

// The file system of a volume mounted as such.
struct TypeMount {
  std::string FsType;
  std::vector<std::string> MountFlags;

  friend bool operator==(const TypeMount&, const TypeMount&) = default;
};
QV_JSON_RECORD(TypeMount, QV_FIELD(FsType, OmitEmpty), QV_FIELD(MountFlags, OmitEmpty));

// A volume used as a raw block device (no settings).
struct TypeBlock {
  friend bool operator==(const TypeBlock&, const TypeBlock&) = default;
};
QV_JSON_RECORD(TypeBlock);

// How the volume may be used: by one node or many, read-only or not, as a
// mount or a block device.
struct AccessMode {
  std::string Scope;    // "single", "multi"
  std::string Sharing;  // "none", "readonly", "onewriter", "all"
  std::optional<TypeMount> MountVolume;
  std::optional<TypeBlock> BlockVolume;

  friend bool operator==(const AccessMode&, const AccessMode&) = default;
};
QV_JSON_RECORD(AccessMode, QV_FIELD(Scope, OmitEmpty), QV_FIELD(Sharing, OmitEmpty),
               QV_FIELD(MountVolume, OmitEmpty), QV_FIELD(BlockVolume, OmitEmpty));

// A place in the cluster's topology, e.g. {"region": "eu", "zone": "a"}.
struct Topology {
  std::map<std::string, std::string> Segments;

  friend bool operator==(const Topology&, const Topology&) = default;
};
QV_JSON_RECORD(Topology, QV_FIELD(Segments, OmitEmpty));

// Where the volume must and should be reachable from.
struct TopologyRequirement {
  std::vector<Topology> Requisite;
  std::vector<Topology> Preferred;

  friend bool operator==(const TopologyRequirement&, const TopologyRequirement&) = default;
};
QV_JSON_RECORD(TopologyRequirement, QV_FIELD(Requisite, OmitEmpty), QV_FIELD(Preferred, OmitEmpty));

// The size asked for, in bytes (0: no bound).
struct CapacityRange {
  int64_t RequiredBytes = 0;
  int64_t LimitBytes = 0;

  friend bool operator==(const CapacityRange&, const CapacityRange&) = default;
};
QV_JSON_RECORD(CapacityRange, QV_FIELD(RequiredBytes), QV_FIELD(LimitBytes));

// A cluster secret handed to the volume driver under Key.
struct Secret {
  std::string Key;
  std::string Secret;

  friend bool operator==(const volume::Secret&, const volume::Secret&) = default;
};
QV_JSON_RECORD(Secret, QV_FIELD(Key), QV_FIELD(Secret));

// How a cluster volume is to be provided. Every key is left out when empty.
struct ClusterVolumeSpec {
  std::string Group;
  std::optional<volume::AccessMode> AccessMode;
  std::optional<TopologyRequirement> AccessibilityRequirements;
  std::optional<volume::CapacityRange> CapacityRange;
  std::vector<volume::Secret> Secrets;
  std::string Availability;  // "active", "pause", "drain"

  friend bool operator==(const ClusterVolumeSpec&, const ClusterVolumeSpec&) = default;
};
QV_JSON_RECORD(ClusterVolumeSpec, QV_FIELD(Group, OmitEmpty), QV_FIELD(AccessMode, OmitEmpty),
               QV_FIELD(AccessibilityRequirements, OmitEmpty), QV_FIELD(CapacityRange, OmitEmpty),
               QV_FIELD(Secrets, OmitEmpty), QV_FIELD(Availability, OmitEmpty));

// Where the volume is published on one node.
struct PublishStatus {
  std::string NodeID;
  std::string State;  // "pending-publish", "published", "pending-node-unpublish", ...
  std::map<std::string, std::string> PublishContext;

  friend bool operator==(const PublishStatus&, const PublishStatus&) = default;
};
QV_JSON_RECORD(PublishStatus, QV_FIELD(NodeID, OmitEmpty), QV_FIELD(State, OmitEmpty),
               QV_FIELD(PublishContext, OmitEmpty));

// What the volume driver reported when it created the volume.
struct Info {
  int64_t CapacityBytes = 0;
  std::map<std::string, std::string> VolumeContext;
  std::string VolumeID;
  std::vector<Topology> AccessibleTopology;

  friend bool operator==(const Info&, const Info&) = default;
};
QV_JSON_RECORD(Info, QV_FIELD(CapacityBytes, OmitEmpty), QV_FIELD(VolumeContext, OmitEmpty),
               QV_FIELD(VolumeID, OmitEmpty), QV_FIELD(AccessibleTopology, OmitEmpty));

// A cluster volume as the cluster keeps it. The Meta fields (version and
// times) stand at the top level.
struct ClusterVolume : drove::Meta {
  std::string ID;
  ClusterVolumeSpec Spec;
  std::vector<volume::PublishStatus> PublishStatus;
  std::optional<volume::Info> Info;

  friend bool operator==(const ClusterVolume&, const ClusterVolume&) = default;
};
QV_JSON_RECORD(ClusterVolume, QV_FIELD(ID), QV_EMBED(drove::Meta), QV_FIELD(Spec),
               QV_FIELD(PublishStatus, OmitEmpty), QV_FIELD(Info, OmitEmpty));

}  // namespace engine::api::types::volume
