#include "engine/api/types/versions/compare.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace engine::api::types::versions {
namespace {

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A part as a signed decimal number; anything else counts 0. A number too
// large for 64 bits is held at the nearest limit, so it still orders
// above (or below) every smaller one.
int64_t PartValue(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) return overflow || n > kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  if (overflow || n > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(n);
}

}  // namespace

int compare(std::string_view v1, std::string_view v2) {
  if (v1 == v2) return 0;
  auto a = SplitDots(v1);
  auto b = SplitDots(v2);
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < a.size() ? PartValue(a[i]) : 0;
    int64_t y = i < b.size() ? PartValue(b[i]) : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

}  // namespace engine::api::types::versions
