// The one seam through which libraries below the agent (the CLI
// configuration, the resolver-configuration reader) send the few messages
// they do not return as errors: one registry's credential helper failing,
// which resolver file was chosen. Nothing is written until a logger is set;
// the agent routes them into its structured log:
//
//   base::SetLibraryLogger([](base::LogLevel l, std::string_view msg, const std::vector<base::LogField>& f) {...});
//   base::LibraryLog(base::LogLevel::Warn, "Failed to get credentials", {{"error", err.Message()}});
//
// Messages never carry secrets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class LogLevel { Debug, Info, Warn, Error };

// A named field of a message ("error", "file").
struct LogField {
  std::string key;
  std::string value;

  friend bool operator==(const LogField&, const LogField&) = default;
};

using LogFunc = std::function<void(LogLevel level, std::string_view message, const std::vector<LogField>& fields)>;

// Sends every later message to fn; an empty fn discards them (the default).
// Safe to call from any task.
void SetLibraryLogger(LogFunc fn);

// Passes a message to the logger set, if any. fn runs on the calling task.
void LibraryLog(LogLevel level, std::string_view message, const std::vector<LogField>& fields = {});

}  // namespace base
