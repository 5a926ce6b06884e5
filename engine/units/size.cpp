#include "engine/units/size.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace engine::units {

namespace {

const char* const kDecimalAbbrs[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

// The %g form: fmt's general format follows printf's, except for the texts
// of the special values.
std::string General(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (precision < 0) return fmt::format("{}", v);
  return fmt::format("{:.{}g}", v, precision);
}

}  // namespace

std::string HumanSizeWithPrecision(double size, int precision) {
  size_t unit = 0;
  while (size >= 1000 && unit + 1 < std::size(kDecimalAbbrs)) {
    size /= 1000;
    ++unit;
  }
  return General(size, precision) + kDecimalAbbrs[unit];
}

std::string HumanSize(double size) { return HumanSizeWithPrecision(size, 4); }

}  // namespace engine::units
