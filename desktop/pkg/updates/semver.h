// Versions of the application as the versions endpoint and the build give
// them, compared by Semantic Versioning 2.0.0 read strictly: three numbers
// without leading zeros, an optional pre-release and an optional build, no
// leading "v" and no missing parts ("1.25" and "01.25.0" are not versions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::updates {

// A version as text.
using ClientVersion = std::string;

// True when the text has a "-" (a pre-release or development build).
bool notOfficialRelease(std::string_view v);

// A plain value.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  // Build metadata is parsed and dropped: it takes no part in precedence.
};

std::optional<SemVer> ParseStrictSemVer(std::string_view text);

// <0, 0 or >0 as a has lower, equal or higher precedence than b.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace desktop::updates
