// The configured log level: one of the texts "trace", "debug", "info",
// "warn", "error", and the structured-log level each stands for.
//
//   config::LogLevel l = "debug";
//   level_var->Set(l.Level());     // logs::Level::Debug
#pragma once

#include <string>
#include <utility>

#include "agent/pkg/logs/level.h"

namespace agent::config {

// Thread-safety: an immutable value; any task may read it.
class LogLevel {
 public:
  LogLevel() = default;
  LogLevel(std::string text) : text_(std::move(text)) {}  // NOLINT: a text type
  LogLevel(const char* text) : text_(text) {}             // NOLINT

  // trace -8, debug -4, info 0, warn 4, error 8; anything else info.
  logs::Level Level() const;
  // The text unchanged.
  const std::string& String() const { return text_; }

  friend bool operator==(const LogLevel&, const LogLevel&) = default;

 private:
  std::string text_;
};

}  // namespace agent::config
