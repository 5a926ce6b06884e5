/*
 * Runs SetupZerolog with replaced folders, sinks and clock, writes through the process-wide event
 * log and compares the exact text that comes out. The fixture sends the set-up's own messages to a
 * recording handler, while event log lines land in two string writers and in a real file under a
 * temporary home. The event log, the structured logger and the folder behind LogDir belong to the
 * process and outlast a test, so a test runs the set-up again before it looks at them.
 */
#include "agent/pkg/defaults/defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "agent/pkg/logs/event.h"
#include "agent/pkg/logs/event_handler.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "testing/support/tempdir.h"

namespace agent::defaults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set 123 ms past a whole second, so the expected lines also prove that milliseconds are printed
// (14:05:00.123Z).
const base::Time kT0 = base::Time(std::chrono::seconds(1738332300)) + 123ms;  // 2025-01-31T14:05:00.123Z

class SetupTest : public ::testing::Test {
 protected:
  // Installs a fresh recorder before each test, so counts of records start at zero and a logger
  // installed by an earlier test is gone.
  void SetUp() override {
    rec_ = std::make_shared<logs::RecordingHandler>();
    logs::SetLogger(logs::Slog(rec_));
  }

  // The lambdas capture this and the clock is a pointer to a member, so the options are valid only
  // while the fixture lives. The empty state folder selects the <home>/.local/state fallback,
  // which keeps the real $XDG_STATE_HOME out of the tests.
  SetupOptions Opts() {
    SetupOptions o;
    o.user_cache_dir = [this]() -> base::Result<std::string> { return home_ + "/.cache"; };
    o.user_home_dir = [this]() -> base::Result<std::string> { return home_; };
    o.user_state_dir = [] { return std::string(); };
    o.stdout_writer = out_;
    o.stderr_writer = err_;
    o.clock = &clock_;
    return o;
  }
  // A file that cannot be opened reads as an empty string, so a missing log file shows up as a
  // failed text comparison.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mask drops the file type bits, so a folder's 040700 compares equal to 0700. When stat
  // fails the test is marked failed but goes on, with 0 from the zeroed struct.
  static unsigned Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  ::testing::support::TempDir tmp_{"defaults_test"};
  // Initialised from tmp_, so tmp_ must stay declared before it.
  const std::string home_ = tmp_.path();
  std::shared_ptr<logs::RecordingHandler> rec_;
  std::shared_ptr<base::StringWriter> out_ = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> err_ = std::make_shared<base::StringWriter>();
  base::FakeClock clock_{kT0};
};

TEST_F(SetupTest, DesktopModeWritesToStandardOutputAndThePrivateLogFile) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  SetupZerolog(ctx, kModeDesktop, Opts());
  std::string dir = home_ + "/.local/state/Fenwright/quorvane.cloud.desktop";
  EXPECT_EQ(LogDir(), dir);
  // Missing parents must be made private too, not just the last folder of the path.
  EXPECT_EQ(Mode(home_ + "/.local/state"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/quorvane-cloud-desktop.log"), 0600u);

  logs::EventLog()->Info().Str("k", "v").Msg("hello");
  // Set-up leaves the event log at info, so this event is dropped and both outputs hold one line
  // only.
  logs::EventLog()->Debug().Msg("below info");
  const std::string line = "2025-01-31T14:05:00.123Z INF hello k=v\n";
  EXPECT_EQ(out_->str(), line);
  EXPECT_EQ(err_->str(), "");
  EXPECT_EQ(Slurp(dir + "/quorvane-cloud-desktop.log"), line);
  // A set-up that succeeds says nothing through the structured logger.
  EXPECT_TRUE(rec_->Records().empty());
  cancel();
}

// The XDG state folder when it is set as an absolute path; a relative one
// (which the XDG rules say to ignore) falls back to ~/.local/state.
TEST_F(SetupTest, TheLogFolderIsInTheXDGStateFolder) {
  struct Case {
    std::string xdg, want;
  };
  for (const auto& c : std::vector<Case>{{"", home_ + "/.local/state/Fenwright/quorvane.cloud.desktop"},
                                         {home_ + "/xdg-state", home_ + "/xdg-state/Fenwright/quorvane.cloud.desktop"},
                                         {"relative/state", home_ + "/.local/state/Fenwright/quorvane.cloud.desktop"}}) {
    SetupOptions o = Opts();
    // The init-capture gives the function its own copy of the string, so it does not depend on the
    // loop variable.
    o.user_state_dir = [x = c.xdg] { return x; };
    SetupZerolog(base::Background(), kModeDesktop, o);
    EXPECT_EQ(LogDir(), c.want) << c.xdg;
    EXPECT_EQ(Mode(c.want + "/quorvane-cloud-desktop.log"), 0600u) << c.xdg;
  }
  // Guards against the macOS layout (<home>/Library/Logs) being used here.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/Library"));
}

TEST_F(SetupTest, AFolderThatCannotBeMadeGivesConsoleOnlyAndOneWarning) {
  // With a plain file named .local, creating .local/state fails whatever the user's rights are.
  // The temporary stream closes at the end of this statement, so the file exists before set-up
  // runs.
  std::ofstream(home_ + "/.local") << "a file where the folder should be";
  SetupZerolog(base::Background(), kModeDesktop, Opts());
  EXPECT_EQ(LogDir(), "");
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::Level::Warn);
  EXPECT_EQ(records[0].message, "Cannot create the log directory");
  EXPECT_TRUE(logs::Find(records[0], "err").has_value());
  // Losing the log file must not cost the console its output.
  logs::EventLog()->Info().Msg("still on the console");
  EXPECT_EQ(out_->str(), "2025-01-31T14:05:00.123Z INF still on the console\n");
}

// Either lookup failing leaves LogDir empty and logs one record: at info for the cache folder, at
// warn for the home folder.
TEST_F(SetupTest, MissingFoldersAreLoggedAtTheirLevels) {
  struct Case {
    bool cache_ok, home_ok;
    logs::Level level;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{false, true, logs::Level::Info, "Failed to get user cache dir"},
                                         {true, false, logs::Level::Warn, "Failed to get user home dir"}}) {
    // Both cases share the recorder; without this the second would count two records.
    rec_->Clear();
    SetupOptions o = Opts();
    if (!c.cache_ok) o.user_cache_dir = []() -> base::Result<std::string> { return base::New("no cache"); };
    if (!c.home_ok) o.user_home_dir = []() -> base::Result<std::string> { return base::New("no home"); };
    SetupZerolog(base::Background(), kModeDesktop, o);
    EXPECT_EQ(LogDir(), "");
    auto records = rec_->Records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
  }
}

TEST_F(SetupTest, ConsoleModeWritesToStandardErrorAndOtherModesNowhere) {
  SetupZerolog(base::Background(), kModeConsole, Opts());
  logs::EventLog()->Warn().Msg("to stderr");
  EXPECT_EQ(err_->str(), "2025-01-31T14:05:00.123Z WRN to stderr\n");
  EXPECT_EQ(out_->str(), "");
  EXPECT_FALSE(fs::exists(home_ + "/Library"));

  // 7 is neither known mode. An error-level event passes the info level, so its absence shows that
  // there is no output at all rather than a filtered one; err_ still holds just the earlier line.
  SetupZerolog(base::Background(), 7, Opts());
  logs::EventLog()->Error().Msg("nowhere");
  EXPECT_EQ(err_->str(), "2025-01-31T14:05:00.123Z WRN to stderr\n");
  EXPECT_EQ(out_->str(), "");
}

TEST_F(SetupTest, AdjustLogLevelFollowsTheStructuredLogger) {
  struct Case {
    logs::Level configured;
    logs::Level event_level;
    std::string output;
  };
  std::vector<Case> cases = {
      {logs::Level::Trace, logs::Level::Trace, "2025-01-31T14:05:00.123Z TRC Trace logging enabled\n"},
      {logs::Level::Debug, logs::Level::Debug, "2025-01-31T14:05:00.123Z DBG Verbose logging enabled\n"},
      {logs::Level::Info, logs::Level::Info, ""},
      {logs::Level::Warn, logs::Level::Warn, ""},
      {logs::Level::Error, logs::Level::Error, ""},
  };
  for (const auto& c : cases) {
    // A writer per case keeps the expected output free of earlier cases' lines.
    auto err = std::make_shared<base::StringWriter>();
    SetupOptions o = Opts();
    o.stderr_writer = err;
    // Set-up also puts the event log back to info, so the level reached by the previous case does
    // not carry over.
    SetupZerolog(base::Background(), kModeConsole, o);
    auto level = std::make_shared<logs::LevelVar>(c.configured);
    logs::SetLogger(logs::Slog(std::make_shared<logs::EventHandler>(level)));
    // With debug configured, trace is off and debug is on, so the level becomes debug. The
    // announcement is itself a debug event, so it can appear only if the level was lowered before
    // it was logged.
    AdjustLogLevel();
    EXPECT_EQ(logs::EventLog()->GetLevel(), c.event_level) << logs::LevelName(c.configured);
    EXPECT_EQ(err->str(), c.output);
  }
}

TEST_F(SetupTest, AdjustLogLevelLeavesTheLevelWhenNothingIsEnabled) {
  SetupZerolog(base::Background(), kModeConsole, Opts());
  // A default Slog enables no level, so the info level from set-up must survive.
  logs::SetLogger(logs::Slog());
  AdjustLogLevel();
  EXPECT_EQ(logs::EventLog()->GetLevel(), logs::Level::Info);
}

TEST_F(SetupTest, FileSyncLogWriterIsInTheFolder) {
  auto w = DefaultMutagenLogsWriter(home_);
  EXPECT_EQ(w->path(), home_ + "/filesync-daemon.log");
  ASSERT_TRUE(w->Write("daemon line\n").ok());
  EXPECT_EQ(Slurp(home_ + "/filesync-daemon.log"), "daemon line\n");
  auto records = rec_->Records();
  // The one record comes from creating the writer; writing a line through it adds none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::Level::Debug);
  EXPECT_EQ(logs::Find(records[0], "path"), logs::Value(home_ + "/filesync-daemon.log"));
  // An empty folder gives the bare file name, not "/filesync-daemon.log" at the root.
  EXPECT_EQ(DefaultMutagenLogsWriter("")->path(), "filesync-daemon.log");
}

}  // namespace
}  // namespace agent::defaults
