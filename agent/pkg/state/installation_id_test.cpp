/*
 * Checks how a store obtains its installation id and how the id is written to disk. Store tests
 * prepare a folder, create a store and compare InstallationID with the file and the logs. The
 * others call the writing steps directly, to see that an existing file survives and that a failed
 * write still yields an id.
 */
#include "agent/pkg/state/installation_id.h"

#include <regex>

#include <gtest/gtest.h>

#include "agent/pkg/state/store.h"
#include "agent/pkg/state/test_support.h"

namespace agent::state {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

// A lowercase version 4 UUID after the prefix: the third group starts with 4 and the fourth with
// 8, 9, a or b.
const std::regex kIDForm("iid_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The first store and its log recorder end with the inner block, so the second store has to get
// the id from the file.
TEST(InstallationID, FreshFolderGetsAnIDThatLasts) {
  TempDir dir;
  std::string id;
  {
    RecordedLogs logs;
    auto store = NewStore({WithDir(dir / "app")});
    id = store->InstallationID();
    EXPECT_TRUE(logs.Has("Assigning new installation ID"));
  }
  EXPECT_TRUE(std::regex_match(id, kIDForm)) << id;
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(ReadText(dir / "app/installation_id.txt"), id);

  RecordedLogs logs;
  auto again = NewStore({WithDir(dir / "app")});
  EXPECT_EQ(again->InstallationID(), id);
  auto found = logs.Find("Found installation ID");
  ASSERT_TRUE(found);
  EXPECT_EQ(logs::Find(*found, "installation_id")->str(), id);
}

// The trailing newline is part of the expected id: content is neither trimmed nor checked against
// the usual form.
TEST(InstallationID, FileContentIsTakenAsItIs) {
  TempDir dir;
  WriteText(dir / "installation_id.txt", "iid_edited\n");
  auto store = NewStore({WithDir(dir.path())});
  EXPECT_EQ(store->InstallationID(), "iid_edited\n");
}

TEST(InstallationID, UnreadableFileGivesATemporaryID) {
  TempDir dir;
  std::filesystem::create_directories(dir / "installation_id.txt");  // a folder: reading fails
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  EXPECT_TRUE(std::regex_match(store->InstallationID(), kIDForm));
  EXPECT_TRUE(logs.Has("Failed to read installation ID"));
  auto fallback = logs.Find("Falling back to temporary installation ID");
  ASSERT_TRUE(fallback);
  // The logged id must be the one in use, so that a run with a temporary id can be recognised from
  // its log.
  EXPECT_EQ(logs::Find(*fallback, "iid")->str(), store->InstallationID());
}

// Without a path nothing links two stores, so their ids differ, and the message for assigning a
// lasting id must not appear.
TEST(InstallationID, NoPathGivesANewIDEachTime) {
  RecordedLogs logs;
  auto a = NewStore({WithEphemeralStorage()});
  auto b = NewStore({WithEphemeralStorage()});
  EXPECT_TRUE(std::regex_match(a->InstallationID(), kIDForm));
  EXPECT_NE(a->InstallationID(), b->InstallationID());
  EXPECT_FALSE(logs.Has("Assigning new installation ID"));
}

TEST(WriteInstallationID, NeverOverwrites) {
  TempDir dir;
  std::string path = dir / "installation_id.txt";
  WriteText(path, "iid_old");
  RecordedLogs logs;
  auto err = writeInstallationID(logs::Logger(), path, "iid_new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot overwrite existing installation ID");
  EXPECT_EQ(ReadText(path), "iid_old");
  // The refusal is reported through the returned error alone; logging it is left to the caller.
  EXPECT_TRUE(logs->Records().empty());
}

TEST(WriteInstallationID, CreatesTheFolder) {
  TempDir dir;
  std::string path = dir / "a/b/installation_id.txt";
  // A false Error means success; both missing levels, "a" and "a/b", are created on the way.
  ASSERT_FALSE(writeInstallationID(logs::Logger(), path, "iid_x"));
  EXPECT_EQ(ReadText(path), "iid_x");
}

TEST(WriteInstallationID, FailuresNameTheirStep) {
  TempDir dir;
  WriteText(dir / "file", "x");
  auto err = writeInstallationID(logs::Logger(), dir / "file/sub/installation_id.txt", "iid_x");
  ASSERT_TRUE(err);
  // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(err.Message().rfind("create installation ID directory \"" + (dir / "file/sub") + "\": ", 0), 0u)
      << err.Message();

  // The id is still used for this run when it cannot be stored.
  RecordedLogs logs;
  // The id's folder is itself a regular file here, so storing fails, yet a well-formed id comes
  // back.
  std::string id = assignNewInstallationID(logs::Logger(), dir / "file/installation_id.txt");
  EXPECT_TRUE(std::regex_match(id, kIDForm));
  EXPECT_TRUE(logs.Has("Failed to persist installation ID"));
  EXPECT_FALSE(Exists(dir / "file/installation_id.txt"));
}

}  // namespace
}  // namespace agent::state
