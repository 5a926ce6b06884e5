// A handler that writes plain lines, "2025/01/31 14:05:00 INFO msg key=value",
// in local time: the process's logger until the logging set-up installs its
// own, and a simple sink for tools.
//
//   logs::Slog log(std::make_shared<logs::TextHandler>(logs::Stderr()));
#pragma once

#include <memory>

#include "agent/pkg/logs/logger.h"
#include "base/io.h"

namespace agent::logs {

// Any task may call it at once: its fields are fixed after construction and
// each record goes out in one Write, so out must take concurrent writes.
class TextHandler : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<base::Writer> out, Level min = Level::Info)
      : out_(std::move(out)), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;

 private:
  std::shared_ptr<base::Writer> out_;
  Level min_;
};

}  // namespace agent::logs
