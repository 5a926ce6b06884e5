// The structured logger's handler that hands every record to the
// process-wide event log, so both loggers end in the same console and file.
// Its level comes from one shared level variable:
//
//   auto level = std::make_shared<logs::LevelVar>(logs::Level::Info);
//   logs::SetLogger(logs::Slog(std::make_shared<logs::EventHandler>(level)));
//   level->Set(logs::Level::Debug);  then logs::AdjustLogLevel() (defaults)
#pragma once

#include <memory>

#include "agent/pkg/logs/event.h"
#include "agent/pkg/logs/logger.h"

namespace agent::logs {

// Any task may call it at once: its only state is the shared level variable.
class EventHandler : public Handler {
 public:
  explicit EventHandler(std::shared_ptr<LevelVar> level) : level_(std::move(level)) {}
  bool Enabled(Level level) const override { return level >= level_->Get(); }
  // Writes the record to EventLog() at the named level at or below its own
  // (so -8 is trace, -4 debug, 0 info, 4 warn, 8 error), if the event log's
  // own level lets it through.
  void Handle(const Record& record) override;

 private:
  std::shared_ptr<LevelVar> level_;
};

}  // namespace agent::logs
