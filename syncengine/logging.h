// The engine's logger: levels 0 (disabled) to 5 (trace), one line per
// message, "2006-01-02 15:04:05.000000 [I] [sync.session] message". Loggers
// are cheap values; sub-loggers share their parent's writer, whose lock keeps
// lines from interleaving.
//
//   auto log = syncengine::Logger(syncengine::Level::Info, writer).Sublogger("sync");
//   log.Infof("Session {} created", id);
//
// One Logger may be used by several tasks at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/io.h"

namespace syncengine {

enum class Level { Disabled = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A writer of the process's standard output.
std::shared_ptr<base::Writer> StdoutWriter();
// A writer of the process's standard error.
std::shared_ptr<base::Writer> StderrWriter();

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(Level level, std::shared_ptr<base::Writer> writer);

  // A logger for a part of the engine: its scope is the parent's scope and
  // name joined with ".".
  Logger Sublogger(std::string_view name) const;
  Level level() const { return level_; }
  bool Enabled(Level l) const { return sink_ && l != Level::Disabled && l <= level_; }

  void Log(Level l, std::string_view message) const;
  void Error(std::string_view m) const { Log(Level::Error, m); }
  void Warn(std::string_view m) const { Log(Level::Warn, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Trace(std::string_view m) const { Log(Level::Trace, m); }

  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Error, f, std::forward<A>(a)...); }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Warn, f, std::forward<A>(a)...); }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Info, f, std::forward<A>(a)...); }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Debug, f, std::forward<A>(a)...); }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Trace, f, std::forward<A>(a)...); }

 private:
  template <typename... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(l)) Log(l, fmt::format(f, std::forward<A>(a)...));
  }

  struct Sink {
    std::mutex mu;  // guards writes to writer, so lines never interleave
    std::shared_ptr<base::Writer> writer;
  };
  Level level_ = Level::Disabled;
  std::shared_ptr<Sink> sink_;
  std::string scope_;
};

// The line written for a message (without the time stamp's source): exposed
// for tests. time_text is the formatted local time.
std::string FormatLine(std::string_view time_text, Level level, std::string_view scope, std::string_view message);

}  // namespace syncengine
