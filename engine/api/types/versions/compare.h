// Engine API version texts ("1.51", "1.24") and their order. Versions are
// compared part by part as numbers, so "1.9" is lower than "1.10" and
// "1.40" equals "1.40.0":
//
//   if (versions::LessThan(client_version, "1.42")) ...   // feature missing
#pragma once

#include <string_view>

namespace engine::api::types::versions {

// -1 when v1 is lower than v2, 0 when equal, 1 when higher. Both texts are
// split at "."; a missing part counts 0, and so does a part that is not a
// decimal integer ("1.x" equals "1.0").
int compare(std::string_view v1, std::string_view v2);

inline bool LessThan(std::string_view v, std::string_view other) { return compare(v, other) == -1; }
inline bool LessThanOrEqualTo(std::string_view v, std::string_view other) { return compare(v, other) <= 0; }
inline bool GreaterThan(std::string_view v, std::string_view other) { return compare(v, other) == 1; }
inline bool GreaterThanOrEqualTo(std::string_view v, std::string_view other) { return compare(v, other) >= 0; }
inline bool Equal(std::string_view v, std::string_view other) { return compare(v, other) == 0; }

}  // namespace engine::api::types::versions
