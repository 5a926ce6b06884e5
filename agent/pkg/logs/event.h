// The level-based event log: the console-and-file logger that the desktop's
// older code writes to directly and that the structured logger hands its
// records to. An event is built field by field and written by Msg; below the
// log's level nothing is built at all.
//
//   logs::EventLog()->Info().Str("name", ctx).Err(err).Msg("Created context");
//
// Every event carries the time it was written, taken from the log's clock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/logs/attr.h"
#include "agent/pkg/logs/level.h"
#include "base/clock.h"

namespace agent::logs {

// Thread-safety: a plain value; any task may read it.
struct EventRecord {
  base::Time time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> fields;
};

// One output of the event log (a console line writer, for example).
// Implementations must take WriteEvent from any task at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void WriteEvent(const EventRecord& event) = 0;
};

class EventLogger;

// An event being built. Inactive (every call a no-op) below the log's level.
// Not safe for concurrent use: the task that began it builds and sends it.
class Event {
 public:
  Event(Event&&) = default;
  Event& operator=(Event&&) = default;

  bool active() const { return logger_ != nullptr; }
  Event& Any(std::string_view key, Value v);
  Event& Str(std::string_view key, std::string_view v) { return active() ? Any(key, v) : *this; }
  Event& Int(std::string_view key, int64_t v) { return active() ? Any(key, v) : *this; }
  Event& Bool(std::string_view key, bool v) { return active() ? Any(key, v) : *this; }
  Event& Dur(std::string_view key, base::Duration v) { return active() ? Any(key, v) : *this; }
  Event& Time(std::string_view key, base::Time v) { return active() ? Any(key, v) : *this; }
  Event& Strs(std::string_view key, const std::vector<std::string>& v) { return active() ? Any(key, v) : *this; }
  // The error under the key "error", written as its text.
  Event& Err(const base::Error& err) { return active() ? Any("error", err) : *this; }
  Event& Fields(const std::vector<Attr>& fields);

  // Writes the event with the message to every sink.
  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> f, Args&&... args) {
    if (active()) Msg(fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes the event without a message.
  void Send() { Msg(""); }

 private:
  friend class EventLogger;
  Event(std::shared_ptr<const EventLogger> logger, Level level);

  std::shared_ptr<const EventLogger> logger_;
  EventRecord record_;
};

// Writes events to its sinks. The level can change at any time; the sinks
// are fixed when it is built. Any task may call it at once: the level is an
// atomic and nothing else changes.
class EventLogger : public std::enable_shared_from_this<EventLogger> {
 public:
  static std::shared_ptr<EventLogger> New(std::vector<std::shared_ptr<EventSink>> sinks,
                                          Level level = Level::Info,
                                          base::Clock& clock = base::RealClock());

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const { return static_cast<int>(level) >= level_.load(std::memory_order_relaxed); }

  Event WithLevel(Level level) const;
  Event Trace() const { return WithLevel(Level::Trace); }
  Event Debug() const { return WithLevel(Level::Debug); }
  Event Info() const { return WithLevel(Level::Info); }
  Event Warn() const { return WithLevel(Level::Warn); }
  Event Error() const { return WithLevel(Level::Error); }

  // Stamps the event with the clock's time and writes it to every sink,
  // whatever the level (callers have checked it).
  void Write(EventRecord event) const;

 private:
  EventLogger(std::vector<std::shared_ptr<EventSink>> sinks, Level level, base::Clock& clock);

  std::vector<std::shared_ptr<EventSink>> sinks_;
  std::atomic<int> level_;
  base::Clock* clock_;
};

// The process-wide event log. Until the logging set-up replaces it, it
// writes console lines to standard error at info.
// Any task may call both at once: the current log is swapped under a mutex.
std::shared_ptr<EventLogger> EventLog();
void SetEventLog(std::shared_ptr<EventLogger> logger);

}  // namespace agent::logs
