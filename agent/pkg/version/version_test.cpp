/*
 * Checks the user agent, the processor label and the system label, partly against the real machine
 * and partly against made-up input. The cached functions Arch() and OS() are tested by the address
 * they return, while the cases run the uncached detail functions, which can be called again with
 * other input. Shell scripts stand in for the macOS tool, so its cases run on Linux too.
 */
#include "agent/pkg/version/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "testing/support/tempdir.h"

namespace agent::version {
namespace {

namespace fs = std::filesystem;

TEST(UserAgent, HasTheExactFormAndTheRealSystem) {
#if defined(__APPLE__)
  EXPECT_EQ(UserAgent(), "quorvane.cloud.desktop/desktop/1.24.0(6138+ce9a64d)-darwin/" + Arch());
#else
  EXPECT_EQ(UserAgent(), "quorvane.cloud.desktop/desktop/1.24.0(6138+ce9a64d)-linux/" + Arch());
#endif
}

TEST(Arch, IsFoundOnce) {
  const std::string& first = Arch();
  // Equal addresses show that both calls return the same stored string, not two equal ones.
  EXPECT_EQ(&first, &Arch());
  EXPECT_TRUE(first == BuildArch() || first == "rosetta2") << first;
}

TEST(Arch, WithoutTheTranslationFlagLogsAndUsesTheBuildsProcessor) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  logs::SetLogger(logs::Slog(rec));
#if !defined(__APPLE__)
  // Arch() may have been filled by an earlier test and would then log nothing, so the uncached
  // step is called.
  EXPECT_EQ(detail::DetectArch(), BuildArch());
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::Level::Debug);
  EXPECT_TRUE(logs::Find(records[0], "err").has_value());
#endif
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#endif
}

class DetectOSTest : public ::testing::Test {
 protected:
  // Writes an executable script and returns its path; each call overwrites the last one. The
  // temporary stream closes at the end of its statement, so the script is complete before it is
  // run.
  std::string Tool(const std::string& body) {
    std::string path = dir_ + "/sw_vers";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  ::testing::support::TempDir tmp_{"version_test"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(DetectOSTest, LabelsFromTheToolsAnswer) {
  struct Case {
    std::string script;
    std::string want;
  };
  // Ten characters are the longest answer accepted: 1234567890 passes and 12345678901 falls back
  // to "darwin". Output on standard error counts, but a failing exit discards even a good answer.
  std::vector<Case> cases = {
      {"[ \"$1\" = -productVersion ] && echo 14.5", "macOS/14.5"},
      {"printf '  14.5\\n\\n'", "macOS/14.5"},
      {"echo 14.5 >&2", "macOS/14.5"},
      {"echo 1234567890", "macOS/1234567890"},
      {"echo 12345678901", "darwin"},
      {"true", "darwin"},
      {"echo 14.5; exit 1", "darwin"},
  };
  // A generous limit: a loaded machine must not turn an answer into a time-out.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::DetectOS(Tool(c.script), 10000), c.want) << c.script;
  }
  EXPECT_EQ(detail::DetectOS(dir_ + "/missing", 10000), "darwin");
}

TEST_F(DetectOSTest, AToolThatOutlastsTheLimitGivesDarwin) {
  // exec puts sleep in the shell's place, so the limit ends the sleeping process itself and no
  // child stays behind.
  EXPECT_EQ(detail::DetectOS(Tool("exec sleep 30"), 100), "darwin");
}

TEST_F(DetectOSTest, LinuxLabelsFromOSRelease) {
  struct Case {
    std::string file;
    // A value is cut at its first character outside letters, digits, dot, underscore and hyphen,
    // so "x; rm -rf /" leaves x. BUILD_ID is not taken for ID, since the key must start the line.
    std::string want;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "debian/12"},
      {"ID='fedora'\nVERSION_ID=39\n", "fedora/39"},
      {"ID=arch\nBUILD_ID=rolling\n", "arch"},
      {"NAME=Something\n", "linux"},
      {"ID=\"x; rm -rf /\"\nVERSION_ID=1\n", "x/1"},
      {"", "linux"},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/os-release";
    std::ofstream(path, std::ios::trunc) << c.file;
    EXPECT_EQ(detail::DetectOSRelease(path), c.want) << c.file;
  }
  EXPECT_EQ(detail::DetectOSRelease(dir_ + "/missing"), "linux");
}

// The program's first log line names the system it runs on.
TEST(OS, IsTheRealSystemFoundOnce) {
#if !defined(__APPLE__)
  EXPECT_EQ(OS(), detail::DetectOSRelease("/etc/os-release"));
  EXPECT_NE(OS(), "darwin");
#endif
  EXPECT_EQ(&OS(), &OS());
}

}  // namespace
}  // namespace agent::version
