/*
 * Scales a byte count by powers of 1000 and formats it.
 */
#include "agent/pkg/broker/byte_count.h"

#include <fmt/format.h>

namespace agent::broker {

std::string ByteCountSI(int64_t n) {
  constexpr int64_t kUnit = 1000;
  if (n < kUnit) return fmt::format("{} B", n);
  int64_t div = kUnit;
  int exp = 0;
  // For 1500000, q is 1500, then 1: div becomes 1000000, exp 1, giving "1.5MB".
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f}{}B", static_cast<double>(n) / static_cast<double>(div), "kMGTPE"[exp]);
}

}  // namespace agent::broker
