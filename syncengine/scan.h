// Scanning a tree into a Snapshot. File digests are kept in a cache keyed by
// path and checked against device, inode, size and modification time, so an
// unchanged file is hashed once.
//
//   syncengine::Cache cache;
//   auto scan = syncengine::ScanTree("/srv/app", cache);
//
// Values; a Cache is used by one task at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "syncengine/entry.h"

namespace syncengine {

// The name of the staging folder inside a root; scans skip it.
inline constexpr const char* kStagingName = ".qvsync-staging";

struct CacheRecord {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string digest;
};

using Cache = std::unordered_map<std::string, CacheRecord>;

struct ScanOutcome {
  std::shared_ptr<const Snapshot> snapshot;
  // Entries left out: unsupported file types, links that point outside the
  // root or are absolute, unreadable files.
  std::vector<Problem> problems;
  bool cache_changed = false;
};

// Scans root: an absent root gives an empty snapshot. The cache is replaced
// by the records of the files seen. Fails only when the root itself cannot
// be examined or is neither a folder nor a file.
[[nodiscard]] base::Result<ScanOutcome> ScanTree(const std::string& root, Cache& cache);

// The record of an existing file as stat shows it (digest left empty).
CacheRecord RecordOf(const struct stat& st);

}  // namespace syncengine
