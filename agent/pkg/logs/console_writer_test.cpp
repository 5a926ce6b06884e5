/*
 * Checks the console line format by comparing whole lines, then the paths that lead to it. Some
 * tests pass a hand-built record straight to ConsoleWriter::Format; others send events through an
 * EventLogger into a StringWriter. The log stamps an event when it is written, so those tests give
 * it a fake clock held at kT0 to make the timestamp predictable.
 */
#include "agent/pkg/logs/console_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/pkg/logs/event_handler.h"

namespace agent::logs {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = base::Time(std::chrono::seconds(1738332300)) + 123ms;  // 2025-01-31T14:05:00.123Z

// The fields are added as server, responded, id, endpoints and must come out sorted by key. Of the
// two plain texts only server is quoted, because it holds a blank.
TEST(ConsoleWriter, WritesTheExactLine) {
  base::FakeClock clock(kT0);
  auto out = std::make_shared<base::StringWriter>();
  auto log = EventLogger::New({std::make_shared<ConsoleWriter>(out, false)}, Level::Info, clock);
  log->Info()
      .Str("server", "eu 1.example")
      .Dur("responded", 1500ms)
      .Str("id", "eu-1")
      .Strs("endpoints", {"a", "b"})
      .Msg("Server picked");
  EXPECT_EQ(out->str(),
            "2025-01-31T14:05:00.123Z INF Server picked endpoints=[\"a\",\"b\"] id=eu-1 "
            "responded=1500 server=\"eu 1.example\"\n");
}

TEST(ConsoleWriter, FieldForms) {
  struct Case {
    Value v;
    std::string want;
  };
  // An empty text is quoted so that the value stays visible, and a line feed is escaped so that
  // the event stays on one line. Durations are cut, not rounded: 1999us gives 1.
  std::vector<Case> cases = {
      {Value("plain"), "plain"},
      {Value(""), "\"\""},
      {Value("a=b"), "\"a=b\""},
      {Value("line\nbreak"), "\"line\\nbreak\""},
      {Value(42), "42"},
      {Value(false), "false"},
      {Value(250ms), "250"},
      {Value(1999us), "1"},
      {Value(base::New("dial tcp: refused")), "\"dial tcp: refused\""},
      {Value(kT0), "2025-01-31T14:05:00.123Z"},
  };
  for (const auto& c : cases) {
    EventRecord e{kT0, Level::Warn, "m", {{"k", c.v}}};
    EXPECT_EQ(ConsoleWriter::Format(e, false), "2025-01-31T14:05:00.123Z WRN m k=" + c.want + "\n");
  }
}

TEST(ConsoleWriter, LevelLettersAndNoMessage) {
  struct Case {
    Level level;
    std::string letters;
  };
  for (const auto& c : std::vector<Case>{{Level::Trace, "TRC"}, {Level::Debug, "DBG"},
                                          {Level::Info, "INF"}, {Level::Warn, "WRN"},
                                          {Level::Error, "ERR"}}) {
    // With an empty message a single blank separates the letters from the first field, not two.
    EventRecord e{kT0, c.level, "", {{"a", 1}}};
    EXPECT_EQ(ConsoleWriter::Format(e, false), "2025-01-31T14:05:00.123Z " + c.letters + " a=1\n");
  }
}

TEST(ConsoleWriter, ColorsOnlyForExactlyTrue) {
  struct Case {
    const char* value;
    bool colors;
  };
  for (const auto& c : std::vector<Case>{{"true", true}, {"TRUE", false}, {"1", false}, {nullptr, false}}) {
    // A null value stands for an unset variable. That case runs last, so the variable is left
    // unset afterwards.
    if (c.value) setenv("QX_CLOUD_LOGS_ENABLE_COLORS", c.value, 1);
    else unsetenv("QX_CLOUD_LOGS_ENABLE_COLORS");
    EXPECT_EQ(ColorsFromEnvironment(), c.colors) << (c.value ? c.value : "(unset)");
  }
  EventRecord e{kT0, Level::Info, "m", {}};
  // ESC followed by '[' opens a terminal colour sequence. Only its presence is checked, not which
  // colour is chosen.
  EXPECT_NE(ConsoleWriter::Format(e, true).find("\x1b["), std::string::npos);
  EXPECT_EQ(ConsoleWriter::Format(e, false).find("\x1b["), std::string::npos);
}

TEST(EventLogger, LevelFiltersEventsAndCanChange) {
  base::FakeClock clock(kT0);
  auto out = std::make_shared<base::StringWriter>();
  auto log = EventLogger::New({std::make_shared<ConsoleWriter>(out, false)}, Level::Info, clock);
  // The level is checked when the event is begun, so this one is inactive and its Msg writes
  // nothing.
  log->Debug().Msg("hidden");
  log->SetLevel(Level::Debug);
  log->Debug().Msg("shown");
  EXPECT_EQ(out->str(), "2025-01-31T14:05:00.123Z DBG shown\n");
}

TEST(EventHandler, StructuredRecordsReachTheEventLogAtTheirLevel) {
  base::FakeClock clock(kT0);
  auto out = std::make_shared<base::StringWriter>();
  SetEventLog(EventLogger::New({std::make_shared<ConsoleWriter>(out, false)}, Level::Debug, clock));
  // Two levels apply in turn. The shared one starts at trace and accepts the first record, which
  // the event log then drops at debug. Raising the shared one to info stops the last record before
  // it reaches the handler.
  auto level = std::make_shared<LevelVar>(Level::Trace);
  Slog log = Slog(std::make_shared<EventHandler>(level)).With("component", "transitions");
  log.Trace("below the event log's level");
  log.Debug("Discovery requested", "index", 0);
  level->Set(Level::Info);
  log.Debug("below the shared level");
  EXPECT_EQ(out->str(), "2025-01-31T14:05:00.123Z DBG Discovery requested component=transitions index=0\n");
}

}  // namespace
}  // namespace agent::logs
