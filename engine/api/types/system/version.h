// The engine's version (the answer of GET /version): its own version and
// API range, its build and the versions of its components.
//
//   auto [v, err] = cli->ServerVersion(ctx);
//   if (!err) show(v.Version, v.APIVersion);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::api::types::system {

// The product the engine belongs to.
struct PlatformInfo {
  std::string Name;

  friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;
};
QV_JSON_RECORD(PlatformInfo, QV_FIELD(Name));

// One component of the engine ("Engine", "containerd", "runc", ...).
struct ComponentVersion {
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Details;

  friend bool operator==(const ComponentVersion&, const ComponentVersion&) = default;
};
QV_JSON_RECORD(ComponentVersion, QV_FIELD(Name), QV_FIELD(Version), QV_FIELD(Details, OmitEmpty));

struct Version {
  PlatformInfo Platform;
  std::vector<ComponentVersion> Components;
  std::string Version;
  std::string APIVersion;
  std::string MinAPIVersion;
  std::string GitCommit;
  // The version of the tool chain the engine was built with, under the
  // engine's key.
  std::string GoVersion;
  std::string Os;
  std::string Arch;
  std::string KernelVersion;
  bool Experimental = false;
  std::string BuildTime;

  friend bool operator==(const system::Version&, const system::Version&) = default;
};
QV_JSON_RECORD(Version, QV_FIELD(Platform), QV_FIELD(Components, OmitEmpty), QV_FIELD(Version),
               QV_FIELD(APIVersion, "ApiVersion"), QV_FIELD(MinAPIVersion, OmitEmpty), QV_FIELD(GitCommit),
               QV_FIELD(GoVersion), QV_FIELD(Os), QV_FIELD(Arch), QV_FIELD(KernelVersion, OmitEmpty),
               QV_FIELD(Experimental, OmitEmpty), QV_FIELD(BuildTime, OmitEmpty));

}  // namespace engine::api::types::system
