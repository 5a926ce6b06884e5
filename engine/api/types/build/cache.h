// The build cache: its records as disk usage lists them, and what pruning
// it takes and gives back.
//
//   build::CachePruneOptions o{.All = true, .KeepStorage = 1 << 30};
//   auto [report, err] = cli->BuildCachePrune(ctx, o);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/time.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::build {

// One record of the build cache.
struct CacheRecord {
  std::string ID;
  std::string Parent;
  // Under the engine's key " Parents", with its leading blank.
  std::vector<std::string> Parents;
  std::string Type;  // "regular", "source.local", "exec.cachemount", ...
  std::string Description;
  bool InUse = false;
  bool Shared = false;
  int64_t Size = 0;
  drove::Time CreatedAt;
  std::optional<drove::Time> LastUsedAt;
  int64_t UsageCount = 0;

  friend bool operator==(const CacheRecord&, const CacheRecord&) = default;
};
QV_JSON_RECORD(CacheRecord, QV_FIELD(ID), QV_FIELD(Parent, OmitEmpty), QV_FIELD(Parents, " Parents", OmitEmpty),
               QV_FIELD(Type), QV_FIELD(Description), QV_FIELD(InUse), QV_FIELD(Shared), QV_FIELD(Size),
               QV_FIELD(CreatedAt), QV_FIELD(LastUsedAt), QV_FIELD(UsageCount));

// What to prune (sent as query parameters; 0 leaves a space limit out).
struct CachePruneOptions {
  bool All = false;  // also records still referenced
  int64_t ReservedSpace = 0;
  int64_t MaxUsedSpace = 0;
  int64_t MinFreeSpace = 0;
  filters::Args Filters;
  int64_t KeepStorage = 0;
};

struct CachePruneReport {
  std::optional<std::vector<std::string>> CachesDeleted;
  uint64_t SpaceReclaimed = 0;

  friend bool operator==(const CachePruneReport&, const CachePruneReport&) = default;
};
QV_JSON_RECORD(CachePruneReport, QV_FIELD(CachesDeleted, EmptyNotNull), QV_FIELD(SpaceReclaimed));

}  // namespace engine::api::types::build
