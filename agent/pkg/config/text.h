// Text helpers of the configuration layers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::config {

// s split at every sep (an empty s gives one empty piece).
std::vector<std::string> Split(std::string_view s, char sep);
std::string JoinTexts(const std::vector<std::string>& items, std::string_view sep);

}  // namespace agent::config
