// RFC 3339 time texts for the wire formats and logs, independent of the
// process's time zone: the offset written is always the one asked for.
//
//   base::FormatRFC3339Nano(t);               // "2006-01-02T15:04:05.5Z"
//   base::FormatRFC3339(t, std::chrono::minutes(120));  // "...+02:00"
//   auto t = base::ParseRFC3339("2006-01-02T15:04:05.999999999+07:00");
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace base {

// Whole seconds (the fraction is dropped): "2006-01-02T15:04:05Z". With an
// offset the wall time is that of the offset, written "+hh:mm"/"-hh:mm";
// a zero offset is written "Z". Offsets are clamped to +-99:59.
std::string FormatRFC3339(Time t, std::chrono::minutes offset = std::chrono::minutes(0));
// With the nine-digit fraction, trailing zeros and an empty fraction's
// point dropped: "2006-01-02T15:04:05.1Z", "2006-01-02T15:04:05Z".
std::string FormatRFC3339Nano(Time t, std::chrono::minutes offset = std::chrono::minutes(0));
// With exactly nine fraction digits: "2006-01-02T15:04:05.100000000Z".
std::string FormatRFC3339NanoFixed(Time t, std::chrono::minutes offset = std::chrono::minutes(0));

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". The fraction may
// have any number of digits ("." or ","); digits past nanoseconds are
// dropped. When offset is given it receives the text's offset. Fails with
// `parsing time "..." ...` for bad syntax, out-of-range fields and instants
// beyond what Time holds (years 1678 to 2261).
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view s, std::chrono::minutes* offset = nullptr);

}  // namespace base
