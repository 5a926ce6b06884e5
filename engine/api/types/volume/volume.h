// Volumes as the engine lists and inspects them, and the records of the
// volume operations.
//
//   auto v = cli->VolumeCreate(ctx, {.Driver = "local", .Name = "data"});
//   auto list = cli->VolumeList(ctx, {});
//   for (const auto& vol : list->Volumes.value_or({})) use(vol.Mountpoint);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "engine/api/types/filters/args.h"
#include "engine/api/types/volume/cluster.h"

namespace engine::api::types::volume {

// How much a volume is used; -1 in both when the engine did not work it out.
struct UsageData {
  int64_t RefCount = 0;
  int64_t Size = 0;

  friend bool operator==(const UsageData&, const UsageData&) = default;
};
QV_JSON_RECORD(UsageData, QV_FIELD(RefCount), QV_FIELD(Size));

// A volume. Lists and maps the engine may send as null or {} are optional
// so that both forms pass through unchanged.
struct Volume {
  std::optional<volume::ClusterVolume> ClusterVolume;
  std::string CreatedAt;  // RFC 3339, as the engine wrote it
  std::string Driver;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string Mountpoint;
  std::string Name;
  std::optional<std::map<std::string, std::string>> Options;
  std::string Scope;  // "local", "global"
  // Driver-specific state, any JSON.
  std::map<std::string, base::json::Value> Status;
  std::optional<volume::UsageData> UsageData;

  friend bool operator==(const Volume&, const Volume&) = default;
};
QV_JSON_RECORD(Volume, QV_FIELD(ClusterVolume, OmitEmpty), QV_FIELD(CreatedAt, OmitEmpty), QV_FIELD(Driver),
               QV_FIELD(Labels, EmptyNotNull), QV_FIELD(Mountpoint), QV_FIELD(Name),
               QV_FIELD(Options, EmptyNotNull), QV_FIELD(Scope), QV_FIELD(Status, OmitEmpty),
               QV_FIELD(UsageData, OmitEmpty));

// The body of a volume creation. Every key is left out when empty.
struct CreateOptions {
  std::optional<volume::ClusterVolumeSpec> ClusterVolumeSpec;
  std::string Driver;
  std::map<std::string, std::string> DriverOpts;
  std::map<std::string, std::string> Labels;
  std::string Name;  // empty: the engine picks one

  friend bool operator==(const CreateOptions&, const CreateOptions&) = default;
};
QV_JSON_RECORD(CreateOptions, QV_FIELD(ClusterVolumeSpec, OmitEmpty), QV_FIELD(Driver, OmitEmpty),
               QV_FIELD(DriverOpts, OmitEmpty), QV_FIELD(Labels, OmitEmpty), QV_FIELD(Name, OmitEmpty));

// Which volumes to list (sent as the "filters" query parameter).
struct ListOptions {
  filters::Args Filters;
};

struct ListResponse {
  std::optional<std::vector<Volume>> Volumes;
  std::optional<std::vector<std::string>> Warnings;

  friend bool operator==(const ListResponse&, const ListResponse&) = default;
};
QV_JSON_RECORD(ListResponse, QV_FIELD(Volumes, EmptyNotNull), QV_FIELD(Warnings, EmptyNotNull));

struct PruneReport {
  std::optional<std::vector<std::string>> VolumesDeleted;
  uint64_t SpaceReclaimed = 0;

  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};
QV_JSON_RECORD(PruneReport, QV_FIELD(VolumesDeleted, EmptyNotNull), QV_FIELD(SpaceReclaimed));

// The body of a cluster volume update.
struct UpdateOptions {
  std::optional<ClusterVolumeSpec> Spec;

  friend bool operator==(const UpdateOptions&, const UpdateOptions&) = default;
};
QV_JSON_RECORD(UpdateOptions, QV_FIELD(Spec, OmitEmpty));

}  // namespace engine::api::types::volume
