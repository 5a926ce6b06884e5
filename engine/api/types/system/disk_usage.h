// The space the engine uses (the answer of GET /system/df): image layers,
// images, containers, volumes and the build cache.
//
//   auto [du, err] = cli->DiskUsage(ctx, {.Types = {"image", "volume"}});
//   if (!err) show(du.LayersSize);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/build/cache.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/image/summary.h"
#include "engine/api/types/volume/volume.h"

namespace engine::api::types::system {

// Which kinds of objects to count (the engine's words: "container",
// "image", "volume", "build-cache"); empty: all of them.
struct DiskUsageOptions {
  std::vector<std::string> Types;

  friend bool operator==(const DiskUsageOptions&, const DiskUsageOptions&) = default;
};

struct DiskUsage {
  int64_t LayersSize = 0;
  std::optional<std::vector<image::Summary>> Images;
  std::optional<std::vector<container::Summary>> Containers;
  std::optional<std::vector<volume::Volume>> Volumes;
  std::optional<std::vector<build::CacheRecord>> BuildCache;
  // Older engines' total of the build cache.
  int64_t BuilderSize = 0;

  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};
QV_JSON_RECORD(DiskUsage, QV_FIELD(LayersSize), QV_FIELD(Images, EmptyNotNull), QV_FIELD(Containers, EmptyNotNull),
               QV_FIELD(Volumes, EmptyNotNull), QV_FIELD(BuildCache, EmptyNotNull),
               QV_FIELD(BuilderSize, OmitEmpty));

}  // namespace engine::api::types::system
