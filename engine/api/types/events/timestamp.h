// Since and until values of event and log calls, in the forms people type
// ("10m", "2023-11-14", "2023-11-14T10:00:00Z", "1700000000.5"), turned into
// the engine's timestamp text: seconds since the epoch, optionally with a
// point and nine digits of nanoseconds.
//
//   auto since = events::GetTimestamp("1h", base::RealClock().Now());   // "1699996400"
//   if (!since) return since.error();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace engine::api::types::events {

// The engine's timestamp for value, relative to reference:
// - a duration ("90s", "1h30m", but not the text "0"): reference minus the
//   duration, in whole seconds;
// - a date ("2023-11-14"), a date and hours, minutes or seconds after a "T",
//   or a date and time with a fraction, read in the zone the process's local
//   time has at reference (its offset then, even for a date in another
//   daylight-saving period) unless the text carries its own zone ("Z" or
//   "+hh:mm"/"-hh:mm"): "<seconds>.<nine digits>";
// - text that is already a timestamp ("1700000000", "1700000000.5"):
//   unchanged.
// Fails with the date parser's error for text with a "-" that is no date,
// else with `failed to parse value as time or duration: "<value>"`.
[[nodiscard]] base::Result<std::string> GetTimestamp(std::string_view value, base::Time reference);

// As GetTimestamp, with the local zone given as its offset east of UTC in
// seconds.
[[nodiscard]] base::Result<std::string> GetTimestampInZone(std::string_view value, base::Time reference,
                                                           int64_t zone_offset_seconds);

// Splits an engine timestamp "<seconds>[.<fraction>]" into seconds and
// nanoseconds (the fraction scaled to nine digits). Fails when either part
// is no 64-bit decimal integer.
[[nodiscard]] base::Result<std::pair<int64_t, int64_t>> parseTimestamp(std::string_view value);

}  // namespace engine::api::types::events
