// Duration texts as the configuration, logs and wire formats write them:
// "1h30m0s", "20m0s", "1.5s", "100ms", "1µs", "0s".
//
//   std::string s = base::FormatDuration(90s);          // "1m30s"
//   auto d = base::ParseDuration("1.5h");               // Result<Duration>
//   if (!d) return base::Wrap(d.error(), "idle-timeout");
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace base {

// The shortest exact text of d: hours, minutes and seconds with a fraction
// for one second or more ("72h3m0.5s"), else one of ms, µs (U+00B5) or ns
// with a fraction ("1.2ms"); zero is "0s", a negative value starts with "-".
std::string FormatDuration(Duration d);

// Reads a signed sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h): "300ms", "-1.5h",
// "2h45m". A lone "0" needs no unit. Fails with `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration
// "1d"`; values beyond the 64-bit nanosecond range are invalid.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

namespace detail {
// Quoting of the time texts' error messages: ASCII as is (with \" and \\),
// every other byte and control character as \xNN.
std::string QuoteTimeText(std::string_view s);
}  // namespace detail

}  // namespace base
