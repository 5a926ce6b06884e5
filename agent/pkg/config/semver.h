// Semantic versions as release texts give them ("20.1.0", "v6.1",
// "6.1.0-18-amd64"), for comparisons such as "20.1.0 or later".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::config {

// Thread-safety: a plain value; any task may read it.
struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;  // after "-"; build metadata after "+" is dropped
};

// An optional "v", one to three dot-separated numbers (missing ones are 0),
// an optional "-prerelease" and "+metadata" of [0-9A-Za-z-] dot-separated
// identifiers. Fails with "Invalid Semantic Version".
[[nodiscard]] base::Result<Semver> ParseSemver(std::string_view text);

// <0, 0 or >0 as a is lower, equal or higher than b; a pre-release is lower
// than its release.
int CompareSemver(const Semver& a, const Semver& b);

}  // namespace agent::config
