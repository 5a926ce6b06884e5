// Writes each event as one human-readable line:
//
//   2025-01-31T14:05:00.123Z INF Server picked id=eu-1 responded=150 server="a b"
//
// the UTC timestamp with milliseconds, the level's three letters, the
// message, then the fields as key=value sorted by key. Durations are whole
// milliseconds, times use the timestamp form, texts are quoted only when
// they hold blanks, control characters, '"', '=' or '\\', and lists are
// written as ["a","b"].
#pragma once

#include <memory>

#include "agent/pkg/logs/event.h"
#include "base/io.h"

namespace agent::logs {

// Any task may call it at once: it holds no state of its own and writes
// each line in one write, so the output must take concurrent writes.
class ConsoleWriter : public EventSink {
 public:
  ConsoleWriter(std::shared_ptr<base::Writer> out, bool colors) : out_(std::move(out)), colors_(colors) {}
  void WriteEvent(const EventRecord& event) override;

  // The line for an event, with its final line feed.
  static std::string Format(const EventRecord& event, bool colors);

 private:
  std::shared_ptr<base::Writer> out_;
  bool colors_;
};

// True only when QX_CLOUD_LOGS_ENABLE_COLORS is exactly "true".
bool ColorsFromEnvironment();

}  // namespace agent::logs
