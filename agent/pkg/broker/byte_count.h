// Byte counts as short texts with SI prefixes: "999 B", "1.0kB", "1.5MB".
#pragma once

#include <cstdint>
#include <string>

namespace agent::broker {

// "%d B" below 1000 (negative counts as they are); otherwise one decimal and
// the prefix k, M, G, T, P or E of the largest power of 1000 that fits.
std::string ByteCountSI(int64_t n);

}  // namespace agent::broker
