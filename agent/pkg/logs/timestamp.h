// The time texts of the log output, always in UTC with milliseconds:
// event timestamps ("2025-01-31T14:05:00.123Z") and the stamps in the names
// of rotated log files ("2025-01-31T14-05-00.123").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace agent::logs {

// "2025-01-31T14:05:00.123Z": milliseconds truncated, never rounded.
std::string FormatTimestamp(base::Time t);
// "2025-01-31T14-05-00.123", the stamp of a rotated file's name.
std::string FormatBackupStamp(base::Time t);
// Reads a stamp written by FormatBackupStamp; std::nullopt for any other text.
std::optional<base::Time> ParseBackupStamp(std::string_view s);

}  // namespace agent::logs
