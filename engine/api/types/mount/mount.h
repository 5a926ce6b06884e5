// Mounts of a container's host configuration: what to mount where, with the
// options of each mount type. Every field is left out of the JSON when empty.
//
//   mount::Mount m;
//   m.Type = "bind";
//   m.Source = "/src";
//   m.Target = "/app";
//   m.BindOptions.emplace().CreateMountpoint = true;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::api::types::mount {

// Options of a bind mount.
struct BindOptions {
  std::string Propagation;
  bool NonRecursive = false;
  bool CreateMountpoint = false;
  // Read-only without making sub-mounts read-only (ignored by older engines).
  bool ReadOnlyNonRecursive = false;
  // Read-only applied to every sub-mount, or fail.
  bool ReadOnlyForceRecursive = false;

  friend bool operator==(const BindOptions&, const BindOptions&) = default;
};
QV_JSON_RECORD(BindOptions, QV_FIELD(Propagation, OmitEmpty), QV_FIELD(NonRecursive, OmitEmpty),
               QV_FIELD(CreateMountpoint, OmitEmpty), QV_FIELD(ReadOnlyNonRecursive, OmitEmpty),
               QV_FIELD(ReadOnlyForceRecursive, OmitEmpty));

// The volume driver to create a volume with.
struct Driver {
  std::string Name;
  std::map<std::string, std::string> Options;

  friend bool operator==(const Driver&, const Driver&) = default;
};
QV_JSON_RECORD(Driver, QV_FIELD(Name, OmitEmpty), QV_FIELD(Options, OmitEmpty));

// Options of a volume mount.
struct VolumeOptions {
  bool NoCopy = false;
  std::map<std::string, std::string> Labels;
  std::string Subpath;
  std::optional<Driver> DriverConfig;

  friend bool operator==(const VolumeOptions&, const VolumeOptions&) = default;
};
QV_JSON_RECORD(VolumeOptions, QV_FIELD(NoCopy, OmitEmpty), QV_FIELD(Labels, OmitEmpty), QV_FIELD(Subpath, OmitEmpty),
               QV_FIELD(DriverConfig, OmitEmpty));

// Options of an image mount.
struct ImageOptions {
  std::string Subpath;

  friend bool operator==(const ImageOptions&, const ImageOptions&) = default;
};
QV_JSON_RECORD(ImageOptions, QV_FIELD(Subpath, OmitEmpty));

// Options of a tmpfs mount.
struct TmpfsOptions {
  int64_t SizeBytes = 0;
  uint32_t Mode = 0;  // file mode bits
  std::vector<std::vector<std::string>> Options;

  friend bool operator==(const TmpfsOptions&, const TmpfsOptions&) = default;
};
QV_JSON_RECORD(TmpfsOptions, QV_FIELD(SizeBytes, OmitEmpty), QV_FIELD(Mode, OmitEmpty), QV_FIELD(Options, OmitEmpty));

// Options of a cluster volume mount (none yet).
struct ClusterOptions {
  friend bool operator==(const ClusterOptions&, const ClusterOptions&) = default;
};
QV_JSON_RECORD(ClusterOptions);

struct Mount {
  std::string Type;  // "bind", "volume", "tmpfs", "npipe", "cluster", "image"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Consistency;

  std::optional<mount::BindOptions> BindOptions;
  std::optional<mount::VolumeOptions> VolumeOptions;
  std::optional<mount::ImageOptions> ImageOptions;
  std::optional<mount::TmpfsOptions> TmpfsOptions;
  std::optional<mount::ClusterOptions> ClusterOptions;

  friend bool operator==(const Mount&, const Mount&) = default;
};
QV_JSON_RECORD(Mount, QV_FIELD(Type, OmitEmpty), QV_FIELD(Source, OmitEmpty), QV_FIELD(Target, OmitEmpty),
               QV_FIELD(ReadOnly, OmitEmpty), QV_FIELD(Consistency, OmitEmpty), QV_FIELD(BindOptions, OmitEmpty),
               QV_FIELD(VolumeOptions, OmitEmpty), QV_FIELD(ImageOptions, OmitEmpty),
               QV_FIELD(TmpfsOptions, OmitEmpty), QV_FIELD(ClusterOptions, OmitEmpty));

}  // namespace engine::api::types::mount
