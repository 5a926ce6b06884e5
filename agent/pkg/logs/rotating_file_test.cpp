/*
 * Runs RotatingFile against a real temporary folder with a fake clock, so that the stamps in the
 * file names are known exactly. The tests write or rotate, move the clock by hand and then compare
 * the sorted folder listing and the file contents. Time stands still unless a test advances it,
 * which is what makes collisions and ages repeatable.
 */
#include "agent/pkg/logs/rotating_file.h"
#include "testing/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace agent::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMB = 1024 * 1024;
const base::Time kT0 = base::Time(std::chrono::seconds(1738332300)) + 123ms;  // 2025-01-31T14:05:00.123Z

class RotatingFileTest : public ::testing::Test {
 protected:

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets only the path and the clock, so the tests run against the default limits: 5 MiB per file,
  // 20 backups and 10 days.
  RotatingFileOptions Opts() { return {.path = dir_ + "/app.log", .clock = &clock_}; }

  ::testing::support::TempDir tmp_{"rotating_file_test"};
  // Must stay below tmp_, since members are initialised in the order of their declaration.
  const std::string dir_ = tmp_.path();
  base::FakeClock clock_{kT0};
};

TEST_F(RotatingFileTest, AWritePastFiveMegabytesRotatesWithAUTCStampedName) {
  RotatingFile f(Opts());
  std::string big(5 * kMB, 'x');
  ASSERT_TRUE(f.Write(big).ok());
  EXPECT_EQ(Files(), std::vector<std::string>{"app.log"});  // exactly the limit: no rotation yet
  // 5242880 bytes are already in the file, so 5 more pass the limit and the full file is moved
  // aside first.
  ASSERT_TRUE(f.Write("next\n").ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"app-2025-01-31T14-05-00.123.log", "app.log"}));
  EXPECT_EQ(Read("app.log"), "next\n");
  EXPECT_EQ(fs::file_size(dir_ + "/app-2025-01-31T14-05-00.123.log"), static_cast<uintmax_t>(5 * kMB));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesItWhenFull) {
  {
    std::ofstream(dir_ + "/app.log") << "old\n";
  }
  RotatingFile f(Opts());
  ASSERT_TRUE(f.Write("new\n").ok());
  EXPECT_EQ(Read("app.log"), "old\nnew\n");
  ASSERT_TRUE(f.Close().ok());

  RotatingFile again(Opts());
  // The new object knows nothing of the earlier writes and takes the size from the file: 8 bytes
  // on disk plus 5 MiB is over the limit.
  ASSERT_TRUE(again.Write(std::string(5 * kMB, 'y')).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"app-2025-01-31T14-05-00.123.log", "app.log"}));
  EXPECT_EQ(Read("app-2025-01-31T14-05-00.123.log"), "old\nnew\n");
}

TEST_F(RotatingFileTest, KeepsTwentyRotatedFiles) {
  RotatingFile f(Opts());
  std::vector<std::string> stamps;
  // Rotates at +0s to +21s. The backups are seconds old, so only the count limit can delete any of
  // them.
  for (int i = 0; i < 22; ++i) {
    ASSERT_TRUE(f.Write(std::to_string(i)).ok());
    ASSERT_TRUE(f.Rotate().ok());
    clock_.Advance(1s);
  }
  auto files = Files();
  EXPECT_EQ(files.size(), 21u);  // the live file and twenty rotated ones
  // The two oldest (written at +0s and +1s) are gone; the third is kept.
  EXPECT_EQ(std::count(files.begin(), files.end(), "app-2025-01-31T14-05-00.123.log"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "app-2025-01-31T14-05-01.123.log"), 0);
  EXPECT_EQ(Read("app-2025-01-31T14-05-02.123.log"), "2");
}

TEST_F(RotatingFileTest, DeletesRotatedFilesOlderThanTenDays) {
  RotatingFile f(Opts());
  ASSERT_TRUE(f.Write("first").ok());
  ASSERT_TRUE(f.Rotate().ok());
  clock_.Advance(24h * 9);
  ASSERT_TRUE(f.Write("second").ok());
  ASSERT_TRUE(f.Rotate().ok());
  EXPECT_EQ(Files().size(), 3u);
  clock_.Advance(24h * 1 + 1s);  // the first is now past ten days, the second is not
  // Now is 10 days and 1 second after the first stamp, and 1 day and 1 second after the second.
  // Nothing was written since the last rotation, so the third backup is an empty file: an explicit
  // Rotate moves that aside too.
  ASSERT_TRUE(f.Rotate().ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"app-2025-02-09T14-05-00.123.log",
                                               "app-2025-02-10T14-05-01.123.log", "app.log"}));
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondKeepEveryFile) {
  RotatingFile f(Opts());
  ASSERT_TRUE(f.Write("a").ok());
  ASSERT_TRUE(f.Rotate().ok());
  ASSERT_TRUE(f.Write("b").ok());
  // The clock has not moved, so the name ending in .123 is taken and the stamp is pushed on to
  // .124.
  ASSERT_TRUE(f.Rotate().ok());
  EXPECT_EQ(Read("app-2025-01-31T14-05-00.123.log"), "a");
  EXPECT_EQ(Read("app-2025-01-31T14-05-00.124.log"), "b");
}

TEST_F(RotatingFileTest, CreatesFoldersAndAPrivateFile) {
  RotatingFileOptions opts = Opts();
  opts.path = dir_ + "/a/b/app.log";
  RotatingFile f(opts);
  ASSERT_TRUE(f.Write("x").ok());
  struct stat st{};
  ASSERT_EQ(::stat(opts.path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RotatingFileTest, AWriteAfterCloseOpensTheFileAgain) {
  RotatingFile f(Opts());
  ASSERT_TRUE(f.Write("a").ok());
  ASSERT_TRUE(f.Close().ok());
  ASSERT_TRUE(f.Write("b").ok());
  // Reopening must append; truncating would leave only "b".
  EXPECT_EQ(Read("app.log"), "ab");
}

TEST_F(RotatingFileTest, OtherFilesInTheFolderAreLeftAlone) {
  {
    std::ofstream(dir_ + "/app-notes.log") << "keep";
    // Each file fails a different check of the pruning: "app-notes.log" has the right prefix and
    // extension but no stamp, while this one has a valid, old stamp but another prefix.
    std::ofstream(dir_ + "/other-2020-01-01T00-00-00.000.log") << "keep";
  }
  RotatingFile f(Opts());
  ASSERT_TRUE(f.Write("a").ok());
  // Well past the ten-day limit, so age alone would condemn the 2020 stamp.
  clock_.Advance(24h * 30);
  ASSERT_TRUE(f.Rotate().ok());
  auto files = Files();
  EXPECT_NE(std::find(files.begin(), files.end(), "app-notes.log"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "other-2020-01-01T00-00-00.000.log"), files.end());
}

}  // namespace
}  // namespace agent::logs
