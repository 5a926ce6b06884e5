/*
 * Checks the path from log calls to a handler, using RecordingHandler as the end point. One test
 * drives SlogWriter directly; the others install a logger with SetLogger and then log through
 * base's seam or the line loggers. SetLogger acts on the whole process, so each test that uses it
 * installs its own recorder before logging.
 */
#include "agent/pkg/logs/logs.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/line_logger.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/logs/slog_writer.h"
#include "base/liblog.h"

namespace agent::logs {
namespace {

TEST(SlogWriter, TrimsAndLogsAtItsLevelWithTheSource) {
  auto rec = std::make_shared<RecordingHandler>(Level::Debug);
  SlogWriter debug(Slog(rec), "lib", Level::Debug);
  SlogWriter trace(Slog(rec), "lib", Level::Trace);
  auto n = debug.Write("  hello world \n");
  ASSERT_TRUE(n.ok());
  // The count covers the raw bytes, not the trimmed text: 2 blanks, 11 letters and blank, 1 blank
  // and the newline make 15.
  EXPECT_EQ(*n, 15u);
  auto dropped = trace.Write("dropped");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, 7u);
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].message, "hello world");
  EXPECT_EQ(records[0].attrs, (std::vector<Attr>{{"source", "lib"}}));
}

// The VM binding and the resolver reader log through base's seam: their
// lines reach the agent's logger at their level, with their fields.
TEST(SetLogger, RoutesTheLibrariesMessagesWithTheirLevelAndFields) {
  auto rec = std::make_shared<RecordingHandler>(Level::Debug);
  SetLogger(Slog(rec));
  base::LibraryLog(base::LogLevel::Warn, "The virtual machine ended unexpectedly", {{"reason", "qemu: exit 1"}});
  base::LibraryLog(base::LogLevel::Info, "Running guests without KVM");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].message, "The virtual machine ended unexpectedly");
  EXPECT_EQ(records[0].attrs, (std::vector<Attr>{{"reason", "qemu: exit 1"}}));
  EXPECT_EQ(records[1].level, Level::Info);
  // Puts an empty logger in place, so the recorder of this test is no longer the installed one.
  SetLogger(Slog());
}

TEST(SetLogger, InstallsTheLoggerAndBridgesLineOutput) {
  auto rec = std::make_shared<RecordingHandler>(Level::Trace);
  auto followed = std::make_shared<std::vector<Slog>>();
  // The follower stays registered after this test ends, so it shares ownership of the vector
  // instead of pointing at a local.
  AddLoggerFollower([followed](const Slog& l) { followed->push_back(l); });
  // Taken before SetLogger on purpose: the reference must still lead to the new logger afterwards.
  LineLogger& before = LibraryLog("early-lib");
  SetLogger(Slog(rec));

  EXPECT_EQ(Logger().handler(), rec);
  ASSERT_EQ(followed->size(), 1u);
  EXPECT_EQ(followed->at(0).handler(), rec);

  StdLog().Print("  from the line logger  \n");
  before.Print("early");
  LibraryLog("late-lib").Print("late");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Trace);
  EXPECT_EQ(records[0].message, "from the line logger");
  EXPECT_EQ(records[0].attrs, (std::vector<Attr>{{"source", "stdlog"}}));
  EXPECT_EQ(records[1].attrs, (std::vector<Attr>{{"source", "early-lib"}}));
  EXPECT_EQ(records[2].attrs, (std::vector<Attr>{{"source", "late-lib"}}));
}

// Bridged lines are trace records, one level below what this recorder accepts.
TEST(SetLogger, LineOutputIsDroppedUnlessTraceIsEnabled) {
  auto rec = std::make_shared<RecordingHandler>(Level::Debug);
  SetLogger(Slog(rec));
  StdLog().Print("quiet");
  EXPECT_TRUE(rec->Records().empty());
}

}  // namespace
}  // namespace agent::logs
