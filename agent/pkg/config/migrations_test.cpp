/*
 * Runs the migrations against files under the test's home folder and checks the files left behind,
 * the store's state and the logs. Most tests write the old files first, then create the Config and
 * call Migrate, which takes both real migrations with a legacy folder inside that home. A failing
 * migration shows up only as a log record, so the failure tests read its "err" attribute. The last
 * tests cover HackVelkorConfig, which works on a JSON file in a folder passed to it.
 */
#include <gtest/gtest.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/test_support.h"
#include "agent/pkg/state/store.h"

namespace agent::config {
namespace {

using testing::ConfigTest;
using testing::Exists;
using testing::ReadText;
using testing::RecordedLogs;
using testing::WriteText;

class MigrationTest : public ConfigTest {
 protected:
  std::string legacy_dir() const { return home() + "/legacy/quorvane.cloud.desktop"; }
  std::string legacy_file() const { return legacy_dir() + "/v1/cloud.properties"; }
  // Created on first use and then shared, so a test reads its results from the same store the
  // migration wrote to.
  std::shared_ptr<state::Store> store() {
    if (!store_) store_ = state::NewStore({state::WithDir(home() + "/state")});
    return store_;
  }
  void Migrate(Config& cfg) { cfg.Migrate(WithMigrationFrom(legacy_dir(), store())); }

  std::shared_ptr<state::Store> store_;
};

TEST_F(MigrationTest, LegacyCloudSettingsMoveIn) {
  WriteText(legacy_file(), "cloud.concurrency = 2\n");
  auto cfg = New();
  RecordedLogs logs;
  Migrate(*cfg);
  EXPECT_EQ(ReadText(cloud_file()), "cloud.concurrency = 2\n");
  EXPECT_FALSE(Exists(legacy_dir()));
  EXPECT_TRUE(logs.Has("Migrating config file..."));
  EXPECT_TRUE(logs.Has("Removed legacy configuration directory"));
  EXPECT_FALSE(logs.Has("Failed to apply config migration"));
}

TEST_F(MigrationTest, PresentValuesWinTheMerge) {
  WriteText(legacy_file(), "cloud.concurrency = 2\ncloud.endpoint = old\n");
  WriteText(cloud_file(), "cloud.concurrency = 5\n");
  auto cfg = New();
  Migrate(*cfg);
  // The legacy file is read first, so its keys set the order; the present 5 then replaces the 2 in
  // place, and the endpoint found only in the legacy file is kept.
  EXPECT_EQ(ReadText(cloud_file()), "cloud.concurrency = 5\ncloud.endpoint = old\n");
}

TEST_F(MigrationTest, LegacyFolderWithoutTheFileIsRemoved) {
  // There is no v1/cloud.properties here, so the merge step ends early without creating a file,
  // and the removal step must still run.
  WriteText(legacy_dir() + "/other/file", "x");
  auto cfg = New();
  Migrate(*cfg);
  EXPECT_FALSE(Exists(legacy_dir()));
  EXPECT_FALSE(Exists(cloud_file()));
}

TEST_F(MigrationTest, NothingToDoLogsNothing) {
  auto cfg = New();
  RecordedLogs logs;
  Migrate(*cfg);
  // "igrat" matches both "Migrating" and "migration", whatever the case of the first letter.
  for (const auto& r : logs->Records()) EXPECT_EQ(r.message.find("igrat"), std::string::npos) << r.message;
  EXPECT_FALSE(logs.Has("Removed legacy configuration directory"));
}

TEST_F(MigrationTest, LegacyPathMustBeAFolderAndAbsolute) {
  auto cfg = New();
  RecordedLogs logs;
  // The merge step finds no file under the relative path and passes, so the error has to come from
  // the removal step.
  cfg->Migrate(WithMigrationFrom("relative/dir", store()));
  auto failed = logs.Find("Failed to apply config migration");
  ASSERT_TRUE(failed);
  EXPECT_EQ(logs::Find(*failed, "err")->Text(),
            "cleaning legacy config directory: legacy config cleanup requires absolute path");

  // With a plain file in the folder's place, the merge step's stat of a path below it fails with
  // something other than "not found". The removal step is then not reached, which is why the file
  // must still exist at the end.
  WriteText(legacy_dir(), "a file, not a folder");
  logs->Clear();
  Migrate(*cfg);
  failed = logs.Find("Failed to apply config migration");
  ASSERT_TRUE(failed);
  // The old file's status cannot be read through a file.
  EXPECT_EQ(logs::Find(*failed, "err")->Text().rfind("migrating cloud.properties: check for legacy config: ", 0), 0u);
  EXPECT_TRUE(Exists(legacy_dir()));
}

TEST_F(MigrationTest, TokenMovesIntoTheStore) {
  WriteText(user_file(), "# the token\ncloud.token = qv_qxc_usr_refresh1\nqx.host = h\n");
  auto cfg = New();
  Migrate(*cfg);
  EXPECT_EQ(store()->State().CloudToken, "qv_qxc_usr_refresh1");
  // The comment goes along with its key, and the unrelated key survives the rewrite.
  EXPECT_EQ(ReadText(user_file()), "qx.host = h\n");
}

TEST_F(MigrationTest, TokenOfCloudPropertiesIsStoredLast) {
  WriteText(user_file(), "cloud.token = qv_qxc_usr_first\n");
  WriteText(cloud_file(), "cloud.token = qv_qxc_svc_second\ncloud.concurrency = 2\n");
  auto cfg = New();
  Migrate(*cfg);
  // The user's file is handled first and cloud.properties second, so the later save replaces
  // "first".
  EXPECT_EQ(store()->State().CloudToken, "qv_qxc_svc_second");
  // Taking out the only key leaves an empty file behind, not a missing one.
  EXPECT_EQ(ReadText(user_file()), "");
  EXPECT_EQ(ReadText(cloud_file()), "cloud.concurrency = 2\n");
}

TEST_F(MigrationTest, InvalidTokenStaysForTheNextStart) {
  WriteText(user_file(), "cloud.token = not-a-cloud-token\n");
  auto cfg = New();
  RecordedLogs logs;
  Migrate(*cfg);
  auto failed = logs.Find("Failed to apply config migration");
  ASSERT_TRUE(failed);
  EXPECT_EQ(logs::Find(*failed, "err")->Text(), "invalid cloud token format");
  // The token fails to parse in the first pass, before any file is rewritten or anything is
  // stored, so the line must be intact.
  EXPECT_EQ(ReadText(user_file()), "cloud.token = not-a-cloud-token\n");
  EXPECT_EQ(store()->State().CloudToken, "");
}

TEST_F(MigrationTest, AFailingMigrationDoesNotStopTheNext) {
  auto cfg = New();
  bool second_ran = false;
  RecordedLogs logs;
  cfg->Migrate({[](Config&) { return base::New("first failed"); },
                [&](Config&) {
                  second_ran = true;
                  return base::Error();
                }});
  EXPECT_TRUE(second_ran);
  auto failed = logs.Find("Failed to apply config migration");
  ASSERT_TRUE(failed);
  // A failed migration is logged at Info, not as a warning or an error.
  EXPECT_EQ(failed->level, logs::Level::Info);
}

// The CLI-config fix-up.

TEST_F(ConfigTest, NullAuthsBecomeEmpty) {
  std::string dir = home() + "/.velkor";
  WriteText(dir + "/config.json", R"({"auths": null, "credsStore": "desktop"})");
  RecordedLogs logs;
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(HackVelkorConfig(dir));
  std::string text = ReadText(dir + "/config.json");
  EXPECT_NE(text.find("\"auths\": {}"), std::string::npos) << text;
  // An unrelated key has to survive the rewrite of the JSON.
  EXPECT_NE(text.find("\"credsStore\": \"desktop\""), std::string::npos) << text;
  EXPECT_TRUE(logs.Has("Replacing null auths with empty auths in velkor config"));
}

TEST_F(ConfigTest, PresentAuthsAndMissingFilesAreLeftAlone) {
  std::string dir = home() + "/.velkor";
  // With no file there the call must succeed and must not create one.
  ASSERT_FALSE(HackVelkorConfig(dir));
  EXPECT_FALSE(Exists(dir + "/config.json"));

  const std::string content = R"({"auths": {"r": {"auth": "dTpw"}}})";
  WriteText(dir + "/config.json", content);
  ASSERT_FALSE(HackVelkorConfig(dir));
  // Comparing the full text shows that the file was not even reformatted.
  EXPECT_EQ(ReadText(dir + "/config.json"), content);
}

TEST_F(ConfigTest, UnreadableCLIConfigIsOnlyAWarning) {
  std::string dir = home() + "/.velkor";
  WriteText(dir + "/config.json", "{not json");
  RecordedLogs logs;
  // Broken JSON is not returned as an error: the caller carries on, the log names the path, and
  // the text stays as the user left it.
  EXPECT_FALSE(HackVelkorConfig(dir));
  auto warn = logs.Find("Failed to load velkor config");
  ASSERT_TRUE(warn);
  EXPECT_EQ(logs::Find(*warn, "path")->str(), dir + "/config.json");
  EXPECT_EQ(ReadText(dir + "/config.json"), "{not json");
}

}  // namespace
}  // namespace agent::config
