// Log levels shared by the structured logger and the level-based event log:
// trace -8, debug -4, info 0, warn 4, error 8, fatal 12 (the program's last
// line before it exits with an error). A LevelVar is one level that
// several handlers read, so the whole process can be made more verbose at once.
//
//   auto level = std::make_shared<logs::LevelVar>(logs::Level::Info);
//   level->Set(logs::Level::Debug);
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace agent::logs {

// Any int is a level; these are the named ones.
enum class Level : int { Trace = -8, Debug = -4, Info = 0, Warn = 4, Error = 8, Fatal = 12 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"; in-between values read as the
// named level below them plus an offset ("INFO+2").
std::string LevelName(Level l);
// The console's three capital letters: TRC, DBG, INF, WRN, ERR, FTL. Values in
// between take the letters of the named level at or below them.
std::string_view LevelAbbrev(Level l);
// The named level at or below l (below trace: trace).
Level NamedLevel(Level l);

// A level that can change while handlers read it.
// Any task may read or set one LevelVar at any time.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : v_(static_cast<int>(l)) {}
  Level Get() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Set(Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

}  // namespace agent::logs
