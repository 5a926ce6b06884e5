/*
 * Runs WriteFileAtomic in a temporary folder and then looks at what is on disk: the mode, the
 * content, and the full list of names, where a leftover temporary file would show up. The fixture
 * pins the umask around each test, since modes are compared exactly. The last test covers Cleanup,
 * on which the removal of the temporary file rests.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/cleanup.h"
#include "testing/support/tempdir.h"

namespace base::fs {
namespace {

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so TearDown puts the old one back, also after a test
  // that changed it again.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    // EXPECT rather than ASSERT, which returns no value and so does not compile in a function that
    // must return one.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.insert(e.path().filename());
    return out;
  }

  testing::support::TempDir dir_{"fs_test"};
  mode_t old_umask_ = 0;
};

TEST_F(WriteFileAtomicTest, EveryWriteGivesTheCallersModeWhateverTheOldFileHad) {
  const std::string path = dir_.Path("state.json");
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(*ReadFile(path), "two");
  // A mode wider than the umask allows is kept as given.
  ::umask(077);
  // With a umask of 077, open alone would turn 0644 into 0600; the fchmod after it is what makes
  // the full mode hold.
  ASSERT_FALSE(WriteFileAtomic(path, "three", 0644));
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Entries(), std::set<std::string>{"state.json"});
}

// Whatever mode a caller asks (one it kept from the old file, one of a
// umask of 0), the new file is writable by its owner alone.
TEST_F(WriteFileAtomicTest, NoWriteIsLeftToOtherUsers) {
  const std::string path = dir_.Path("settings");
  for (const mode_t asked : {0666, 0664, 0662, 0777}) {
    SCOPED_TRACE(asked);
    ASSERT_FALSE(WriteFileAtomic(path, "x", asked));
    // 0666 and 0664 become 0644, 0662 becomes 0640 and 0777 becomes 0755.
    EXPECT_EQ(ModeOf(path), asked & ~mode_t{022});
  }
}

TEST_F(WriteFileAtomicTest, KeepRefusesAnExistingFileAndLeavesIt) {
  const std::string path = dir_.Path("id.txt");
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0600, Existing::kKeep));
  const Error err = WriteFileAtomic(path, "second", 0600, Existing::kKeep);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsExist(err)) << err.Message();
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Entries(), std::set<std::string>{"id.txt"});
}

TEST_F(WriteFileAtomicTest, FailedRenameLeavesTheOldContentAndNoTemporaryFile) {
  // A folder with something in it cannot be replaced by a file.
  dir_.Write("busy/keep", "x");
  const Error err = WriteFileAtomic(dir_.Path("busy"), "data", 0600);
  ASSERT_TRUE(err);
  // The text must start with "rename ": the failure then came after the temporary file was
  // written, so the check of the names below really tests its removal.
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();
  EXPECT_EQ(Entries(), std::set<std::string>{"busy"});
  EXPECT_EQ(*ReadFile(dir_.Path("busy/keep")), "x");
}

TEST_F(WriteFileAtomicTest, MissingFolderFailsAsNotExist) {
  // The temporary file goes beside the target, so its open is what fails, with ENOENT.
  const Error err = WriteFileAtomic(dir_.Path("none/state.json"), "x", 0600);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

TEST(Cleanup, RunsOnceOnEveryPathUnlessCancelled) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup c([&] { ++runs; });
    // The first Run uses the action up; neither the second Run nor the destructor counts again.
    c.Run();
    c.Run();
  }
  EXPECT_EQ(runs, 2);
  {
    Cleanup c([&] { ++runs; });
    c.Cancel();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace base::fs
