/*
 * Stores each handled record under a mutex and hands out copies, so a test can read the list while
 * other tasks still log.
 */
#include "agent/pkg/logs/recording_handler.h"

namespace agent::logs {

// Does not look at min_: the caller is expected to have asked Enabled first.
void RecordingHandler::Handle(const Record& record) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.push_back(record);
}

std::vector<Record> RecordingHandler::Records() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

std::vector<std::string> RecordingHandler::Messages() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

void RecordingHandler::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  records_.clear();
}

// With duplicate keys the first one wins.
std::optional<Value> Find(const Record& record, std::string_view key) {
  for (const auto& a : record.attrs) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

}  // namespace agent::logs
