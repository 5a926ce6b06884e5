// Where the CLI configuration modules send the few messages they do not
// return as errors (a temporary file left behind, one registry's helper
// failing). Nothing is written until a logger is set; the agent routes them
// into its structured log:
//
//   config::SetLogger([](config::LogLevel l, std::string_view msg, const std::vector<config::LogField>& f) {...});
//
// Messages never carry secrets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::cli::config {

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
void SetLogger(LogFunc fn);

// Passes a message to the logger set, if any. fn runs on the calling task.
void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields = {});

}  // namespace engine::cli::config
