// Text and path helpers of the configuration layers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::config {

// s split at every sep (an empty s gives one empty piece).
std::vector<std::string> Split(std::string_view s, char sep);
// s without leading and trailing white space.
std::string TrimSpace(std::string_view s);
std::string JoinTexts(const std::vector<std::string>& items, std::string_view sep);
// The shortest path equal to path: repeated separators, "." and ".."
// elements and a trailing separator removed ("." for an empty path).
std::string CleanPath(std::string_view path);

}  // namespace agent::config
