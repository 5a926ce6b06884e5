/*
 * Checks what saving the configuration leaves on disk: modes, owners, links and leftover files.
 * Tests save through a path in a temporary folder and then look at the result from outside, by
 * stat, raw text or a folder listing, where a forgotten temporary file would show up as an extra
 * name. Two of them give files to other owners, so they need the right to call chown that way,
 * normally root's.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/cli/config/config.h"
#include "engine/cli/config/configfile.h"
#include "testing/support/tempdir.h"

namespace engine::cli::config {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  // lstat, so a link would report its own mode and not that of its target.
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared. It
  // does list names that start with a dot, so a hidden leftover would be seen as well.
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigFileSaveTest : public ::testing::Test {
 protected:
  testing::support::TempDir tmp_{"config_save_test"};
};

TEST_F(ConfigFileSaveTest, EmptyFilenameFails) {
  ConfigFile cfg;
  base::Error err = cfg.Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Can't save config with empty filename");
}

TEST_F(ConfigFileSaveTest, FirstSaveMakesAPrivateFolderAndFile) {
  std::string dir = tmp_.Path("a/b");
  auto cfg = ConfigFile::New(dir + "/config.json");
  cfg->GetAuthConfigs()["r.example"] = {.Username = "u", .Password = "pw", .ServerAddress = "r.example"};
  ASSERT_FALSE(cfg->Save());
  // Both levels were missing, and the outer folder must be as private as the inner one.
  EXPECT_EQ(ModeOf(tmp_.Path("a")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/config.json"), 0600u);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"config.json"});

  std::string text = Slurp(dir + "/config.json");
  // The login is in the file, as the reload below proves, but not under these plain key names.
  EXPECT_EQ(text.find("username"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("serveraddress"), std::string::npos);
  // What was written loads back to the same logins.
  auto [again, err] = Load(dir);
  ASSERT_FALSE(err) << err.Message();
  // The comparison covers ServerAddress too, so loading has to bring it back although no such key
  // was written.
  EXPECT_EQ(again->AuthConfigs, cfg->AuthConfigs);
}

TEST_F(ConfigFileSaveTest, SaveOverAnExistingFileKeepsItsModeAndOwner) {
  std::string path = tmp_.Write("config.json", "{}");
  // 0640 differs from the 0600 of a first save, so the check below shows that the mode was taken
  // from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Both ids are above zero, the case in which the owner is carried over.
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  auto cfg = ConfigFile::New(path);
  cfg->CurrentContext = "qxd";
  ASSERT_FALSE(cfg->Save());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_NE(Slurp(path).find("qxd"), std::string::npos);
}

TEST_F(ConfigFileSaveTest, OwnerWithIdZeroIsNotCopied) {
  std::string path = tmp_.Write("config.json", "{}");
  // One zero id is enough: with user 1234 and group 0 neither is copied. The save puts a new file
  // in place of the old one, so it belongs to this process's effective user.
  ASSERT_EQ(::chown(path.c_str(), 1234, 0), 0);
  ASSERT_FALSE(ConfigFile::New(path)->Save());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ConfigFileSaveTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  struct Case {
    const char* name;
    bool relative;
  };
  for (const Case c : {Case{"absolute", false}, Case{"relative", true}}) {
    testing::support::TempDir tmp("config_link_test");
    std::string real = tmp.Write("real/config.json", "{}");
    std::string link = tmp.Path("home/config.json");
    fs::create_directories(tmp.Path("home"));
    // The relative text counts from the link's own folder: from home, ../real/config.json leads to
    // real/config.json. Read against the working directory, it would name another place.
    fs::create_symlink(c.relative ? "../real/config.json" : real, link);
    auto cfg = ConfigFile::New(link);
    cfg->CurrentContext = "linked";
    ASSERT_FALSE(cfg->Save()) << c.name;
    // A rename onto the link's path would have turned it into a regular file and left the real one
    // unchanged.
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_NE(Slurp(real).find("linked"), std::string::npos) << c.name;
    // Both folders are listed, so a temporary file left beside either the link or its target would
    // be noticed.
    EXPECT_EQ(Entries(tmp.Path("home")), std::vector<std::string>{"config.json"}) << c.name;
    EXPECT_EQ(Entries(tmp.Path("real")), std::vector<std::string>{"config.json"}) << c.name;
  }
}

TEST_F(ConfigFileSaveTest, FailedRenameLeavesTheOldTargetAndNoTemporaryFile) {
  // A folder in config.json's place cannot be replaced by a file.
  fs::create_directories(tmp_.Path("cfg/config.json"));
  // The file inside gives the test something to read afterwards, to show that the folder was left
  // as it was.
  tmp_.Write("cfg/config.json/keep", "x");
  auto cfg = ConfigFile::New(tmp_.Path("cfg/config.json"));
  base::Error err = cfg->Save();
  ASSERT_TRUE(err);
  // rfind from position 0 is a test for the prefix. The failure has to come from the rename, when
  // the new content has already been written elsewhere, or the listing below would prove nothing
  // about cleaning up.
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();
  EXPECT_EQ(Entries(tmp_.Path("cfg")), std::vector<std::string>{"config.json"});
  EXPECT_EQ(Slurp(tmp_.Path("cfg/config.json/keep")), "x");
}

TEST_F(ConfigFileSaveTest, FolderThatIsAFileFails) {
  tmp_.Write("file", "x");
  base::Error err = ConfigFile::New(tmp_.Path("file/config.json"))->Save();
  ASSERT_TRUE(err);
  // The error comes from making the folder, the first step on disk, and names the file that stands
  // in its place.
  EXPECT_EQ(err.Message(), "mkdir " + tmp_.Path("file") + ": not a directory");
}

}  // namespace
}  // namespace engine::cli::config
