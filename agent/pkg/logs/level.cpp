/*
 * Turns any integer level into a name by rounding down to a named level first, so the long and
 * short names agree.
 */
#include "agent/pkg/logs/level.h"

#include <fmt/format.h>

namespace agent::logs {

// The checks must run in ascending order. For example, 2 is not below Info (0) but is below Warn
// (4), so it gives Info.
Level NamedLevel(Level l) {
  int v = static_cast<int>(l);
  if (v < static_cast<int>(Level::Debug)) return Level::Trace;
  if (v < static_cast<int>(Level::Info)) return Level::Debug;
  if (v < static_cast<int>(Level::Warn)) return Level::Info;
  if (v < static_cast<int>(Level::Error)) return Level::Warn;
  if (v < static_cast<int>(Level::Fatal)) return Level::Error;
  return Level::Fatal;
}

std::string LevelName(Level l) {
  Level base = NamedLevel(l);
  std::string name;
  switch (base) {
    case Level::Trace: name = "TRACE"; break;
    case Level::Debug: name = "DEBUG"; break;
    case Level::Info: name = "INFO"; break;
    case Level::Warn: name = "WARN"; break;
    case Level::Error: name = "ERROR"; break;
    case Level::Fatal: name = "FATAL"; break;
  }
  // For 2 the offset is 2 - 0, giving "INFO+2". Only values below trace give a negative one: -10
  // reads "TRACE-2".
  int offset = static_cast<int>(l) - static_cast<int>(base);
  if (offset != 0) name += fmt::format("{:+d}", offset);
  return name;
}

std::string_view LevelAbbrev(Level l) {
  switch (NamedLevel(l)) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
  }
  return "???";
}

}  // namespace agent::logs
