// A build: the options that shape it (sent as query parameters and the
// registry-credentials header) and its answer, a stream of progress
// messages.
//
//   image::ImageBuildOptions opts{.Tags = {"app:dev"}, .Remove = true};
//   auto r = cli->ImageBuild(ctx, tarStream, opts);
//   if (!r) return r.error();
//   ... read r->Body, then close it ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/json/record.h"
#include "engine/api/types/container/modes.h"
#include "engine/api/types/registry/authconfig.h"
#include "engine/units/ulimit.h"

namespace engine::api::types::image {

// Where a build's result goes ("image", "local", "tar", ...) with its
// settings.
struct ImageBuildOutput {
  std::string Type;
  std::map<std::string, std::string> Attrs;

  friend bool operator==(const ImageBuildOutput&, const ImageBuildOutput&) = default;
};
QV_JSON_RECORD(ImageBuildOutput, QV_FIELD(Type), QV_FIELD(Attrs));

struct ImageBuildOptions {
  std::vector<std::string> Tags;
  bool SuppressOutput = false;
  // A URL or Git repository to build from instead of the context.
  std::string RemoteContext;
  bool NoCache = false;
  // Remove intermediate containers after a successful build.
  bool Remove = false;
  // ... and after a failed one.
  bool ForceRemove = false;
  bool PullParent = false;
  container::Isolation Isolation;
  std::string CPUSetCPUs;
  std::string CPUSetMems;
  int64_t CPUShares = 0;
  int64_t CPUQuota = 0;
  int64_t CPUPeriod = 0;
  int64_t Memory = 0;
  int64_t MemorySwap = 0;
  std::string CgroupParent;
  std::string NetworkMode;
  int64_t ShmSize = 0;
  // The build file's path inside the context.
  std::string Velkorfile;
  std::vector<units::Ulimit> Ulimits;
  // A value may be absent (null): take it from the environment.
  std::map<std::string, std::optional<std::string>> BuildArgs;
  // Credentials by registry address, for the images the build pulls.
  std::map<std::string, registry::AuthConfig> AuthConfigs;
  // The build context; ImageBuild takes it as its own argument.
  base::http::BodyPtr Context;
  std::map<std::string, std::string> Labels;
  // API 1.25.
  bool Squash = false;
  std::vector<std::string> CacheFrom;
  std::vector<std::string> SecurityOpt;
  std::vector<std::string> ExtraHosts;
  // The stage of a multi-stage build.
  std::string Target;
  std::string SessionID;
  // API 1.32.
  std::string Platform;
  // The builder version ("1" or "2").
  std::string Version;
  // Names the build so it can be cancelled.
  std::string BuildID;
  // Sent whenever present, even when empty.
  std::optional<std::vector<ImageBuildOutput>> Outputs;
};

// The answer of a build: its stream, which the caller reads and closes, and
// the engine's operating system (the "Ostype" answer header).
struct ImageBuildResponse {
  base::http::BodyPtr Body;
  std::string OSType;
};

}  // namespace engine::api::types::image
