/*
 * Builds events and delivers them to the sinks. WithLevel gives an event its logger only if the
 * level is enabled and there is a sink; a null logger turns every later call on the event into a
 * no-op. Msg passes the record to Write, which calls the sinks one after another on the caller's
 * thread.
 */
#include "agent/pkg/logs/event.h"

#include <mutex>

#include "agent/pkg/logs/console_writer.h"
#include "agent/pkg/logs/fd_writer.h"

namespace agent::logs {

Event::Event(std::shared_ptr<const EventLogger> logger, Level level) : logger_(std::move(logger)) {
  record_.level = level;
}

// A repeated key is appended again, not replaced.
Event& Event::Any(std::string_view key, Value v) {
  if (active()) record_.fields.push_back(Attr{std::string(key), std::move(v)});
  return *this;
}

Event& Event::Fields(const std::vector<Attr>& fields) {
  if (active()) record_.fields.insert(record_.fields.end(), fields.begin(), fields.end());
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!active()) return;
  record_.message = std::string(message);
  // Moving the pointer out makes the event inactive, so a second Msg writes nothing.
  auto logger = std::move(logger_);
  logger->Write(std::move(record_));
}

EventLogger::EventLogger(std::vector<std::shared_ptr<EventSink>> sinks, Level level,
                         base::Clock& clock)
    : sinks_(std::move(sinks)), level_(static_cast<int>(level)), clock_(&clock) {}

std::shared_ptr<EventLogger> EventLogger::New(std::vector<std::shared_ptr<EventSink>> sinks,
                                              Level level, base::Clock& clock) {
  return std::shared_ptr<EventLogger>(new EventLogger(std::move(sinks), level, clock));
}

Event EventLogger::WithLevel(Level level) const {
  if (!Enabled(level) || sinks_.empty()) return Event(nullptr, level);
  // shared_from_this needs an owning shared_ptr, which is why New is the only public way to build
  // a logger.
  return Event(shared_from_this(), level);
}

void EventLogger::Write(EventRecord event) const {
  event.time = clock_->Now();
  for (const auto& sink : sinks_) sink->WriteEvent(event);
}

namespace {

std::mutex& LogMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Callers hold LogMutex while they use the reference. The log is never destroyed, so late callers
// can still reach it.
std::shared_ptr<EventLogger>& Current() {
  static auto* l = new std::shared_ptr<EventLogger>(
      EventLogger::New({std::make_shared<ConsoleWriter>(Stderr(), false)}));
  return *l;
}

}  // namespace

std::shared_ptr<EventLogger> EventLog() {
  std::lock_guard<std::mutex> lk(LogMutex());
  return Current();
}

void SetEventLog(std::shared_ptr<EventLogger> logger) {
  std::lock_guard<std::mutex> lk(LogMutex());
  Current() = std::move(logger);
}

}  // namespace agent::logs
