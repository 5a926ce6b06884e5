// Plain line loggers for code and libraries that print unstructured lines:
// the process's standard one (StdLog) and one per dependency that brings its
// own logging (LibraryLog("libssh")). Until SetLogger runs they print to
// standard error with a date and time; SetLogger turns their lines into trace
// records of the structured logger with `source` "stdlog" or the library's
// name.
//
//   logs::StdLog().Print("listening");
//   ssh_set_log_callback(... logs::LibraryLog("libssh").Print(text) ...);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/pkg/logs/logger.h"
#include "base/io.h"

namespace agent::logs {

// Any task may call it at once: the output and flags are guarded by mu_.
class LineLogger {
 public:
  // Prefix flags, as a bit set.
  static constexpr int kDate = 1;  // 2025/01/31
  static constexpr int kTime = 2;  // 14:05:00
  static constexpr int kUTC = 4;   // date and time in UTC instead of local time

  explicit LineLogger(std::shared_ptr<base::Writer> out, int flags = kDate | kTime);

  void SetFlags(int flags);
  int Flags() const;
  void SetOutput(std::shared_ptr<base::Writer> out);
  // Writes the prefix, the line and a line feed (when the line lacks one) as
  // one write to the output.
  void Print(std::string_view line);

 private:
  mutable std::mutex mu_;  // guards out_, flags_
  std::shared_ptr<base::Writer> out_;
  int flags_;
};

LineLogger& StdLog();
// The line logger for a dependency's own output, made on first use and kept
// for the life of the process.
LineLogger& LibraryLog(std::string_view library);

namespace detail {
// Points every library line logger, present and future, at the logger's
// bridge. Called by SetLogger.
void RedirectLineLoggers(const Slog& logger);
}  // namespace detail

}  // namespace agent::logs
