// A handler that keeps every record in memory, for tests that check what a
// component logged.
//
//   auto rec = std::make_shared<logs::RecordingHandler>();
//   RunThing(logs::Slog(rec));
//   EXPECT_EQ(rec->Messages(), (std::vector<std::string>{"Server picked"}));
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/logs/logger.h"

namespace agent::logs {

// Several tasks may log through one RecordingHandler and read it at once.
class RecordingHandler : public Handler {
 public:
  explicit RecordingHandler(Level min = Level::Trace) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;

  std::vector<Record> Records() const;
  std::vector<std::string> Messages() const;
  void Clear();

 private:
  Level min_;
  mutable std::mutex mu_;  // guards records_
  std::vector<Record> records_;
};

// The value of the attribute with the key, if the record has it.
std::optional<Value> Find(const Record& record, std::string_view key);

}  // namespace agent::logs
