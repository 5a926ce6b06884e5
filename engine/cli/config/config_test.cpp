/*
 * Checks how the configuration folder is chosen and how config.json is loaded from it, using real
 * environment variables and a temporary folder. The folder is remembered process-wide after the
 * first Dir or SetDir call, so the fixture resets it around each test and puts the environment
 * back afterwards. Tests therefore set their variables before the first call that needs the
 * folder. The load tests then compare the strict Load, which returns its error, with
 * LoadDefaultConfigFile, which turns the error into a warning.
 */
#include "engine/cli/config/config.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace engine::cli::config {
namespace {

// Saves and restores the environment variables a test changes, and makes
// the configuration folder be computed afresh.
class CliConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VELKOR_CONFIG", "HOME", "PATH"}) {
      const char* v = getenv(name);
      // An unset variable is kept as nullopt rather than "", so that TearDown can unset it again
      // instead of leaving it present and empty. The value is copied because a later setenv may
      // invalidate the pointer from getenv.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    detail::ResetDir();
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // Without this second reset, a folder fixed by the last test would leak into later tests of
    // the same process.
    detail::ResetDir();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::support::TempDir tmp_{"config_test"};
};

TEST_F(CliConfigEnvTest, DirComesFromTheEnvironmentOnceAndForAll) {
  setenv("VELKOR_CONFIG", tmp_.Path("conf").c_str(), 1);
  EXPECT_EQ(Dir(), tmp_.Path("conf"));
  EXPECT_EQ(ContextStoreDir(), tmp_.Path("conf") + "/contexts");
  setenv("VELKOR_CONFIG", "/elsewhere", 1);
  // The first Dir call above fixed the folder, so the changed variable no longer has any effect.
  EXPECT_EQ(Dir(), tmp_.Path("conf"));
}

TEST_F(CliConfigEnvTest, DirFallsBackToTheHomeFolder) {
  // An empty variable counts as not set; otherwise the folder would be "".
  setenv("VELKOR_CONFIG", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Dir(), "/home/someone/.velkor");
}

TEST_F(CliConfigEnvTest, HomeFolderFallsBackToTheAccount) {
  unsetenv("HOME");
  // The account's home differs between machines, so the test only requires that one is found and
  // that Dir builds on the same value.
  std::string home = detail::getHomeDir();
  EXPECT_FALSE(home.empty());
  unsetenv("VELKOR_CONFIG");
  EXPECT_EQ(Dir(), home + "/.velkor");
}

TEST_F(CliConfigEnvTest, SetDirFixesTheFolder) {
  setenv("VELKOR_CONFIG", "/from/env", 1);
  SetDir(tmp_.path());
  EXPECT_EQ(Dir(), tmp_.path());
}

TEST_F(CliConfigEnvTest, LoadOfAMissingFileIsAnEmptyConfiguration) {
  auto [cfg, err] = Load(tmp_.path());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Filename, tmp_.Path("config.json"));
  // A missing file leaves the logins present but empty, unlike a file with "auths": null, which
  // leaves them absent.
  ASSERT_TRUE(cfg->AuthConfigs);
  EXPECT_TRUE(cfg->AuthConfigs->empty());
  EXPECT_TRUE(cfg->CredentialsStore.empty());
}

TEST_F(CliConfigEnvTest, LoadWithoutFolderUsesDir) {
  SetDir(tmp_.path());
  tmp_.Write("config.json", R"({"currentContext":"qxd"})");
  auto [cfg, err] = Load("");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg->CurrentContext, "qxd");
  EXPECT_EQ(cfg->GetFilename(), tmp_.Path("config.json"));
}

TEST_F(CliConfigEnvTest, LoadFailuresSayWhatFailedAndStillGiveAConfiguration) {
  tmp_.Write("notadir", "x");
  // This JSON is well formed but its login is refused. Decoding is finished by then, which is why
  // currentContext is still set in the returned configuration.
  tmp_.Write("bad/config.json", R"({"currentContext":"kept", "auths": {"r": {"auth": "OnB3"}}})");
  tmp_.Write("broken/config.json", "{\"currentContext\":");
  struct Case {
    std::string folder;
    std::string want;
  };
  const Case cases[] = {
      {tmp_.Path("notadir"), "loading config file: open " + tmp_.Path("notadir/config.json") + ": not a directory"},
      {tmp_.Path("bad"), "parsing config file (" + tmp_.Path("bad/config.json") + "): Invalid auth configuration file"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = Load(c.folder);
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(err) << c.folder;
    EXPECT_EQ(err.Message(), c.want);
  }
  auto [bad, err] = Load(tmp_.Path("bad"));
  EXPECT_EQ(bad->CurrentContext, "kept");
  auto [broken, berr] = Load(tmp_.Path("broken"));
  ASSERT_TRUE(berr);
  // A match by rfind at position 0 is a prefix test; the rest of the message is the JSON decoder's
  // own wording and is left open.
  EXPECT_EQ(berr.Message().rfind("parsing config file (" + tmp_.Path("broken/config.json") + "): ", 0), 0u);
}

TEST_F(CliConfigEnvTest, LoadDefaultConfigFileWarnsAndGoesOn) {
  SetDir(tmp_.path());
  tmp_.Write("config.json", R"({"currentContext":"kept", "auths": {"r": {"auth": "OnB3"}}})");
  base::StringWriter warnings;
  auto cfg = LoadDefaultConfigFile(warnings);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->CurrentContext, "kept");
  EXPECT_EQ(warnings.str(),
            "WARNING: Error parsing config file (" + tmp_.Path("config.json") + "): Invalid auth configuration file\n");
}

TEST_F(CliConfigEnvTest, LoadDefaultConfigFileDetectsTheKeychainHelperOnlyWithoutAuth) {
  SetDir(tmp_.path());
  // PATH is narrowed to a folder without a helper, so one installed on the machine cannot change
  // the result.
  setenv("PATH", tmp_.Path("bin").c_str(), 1);
  base::StringWriter warnings;
  EXPECT_EQ(LoadDefaultConfigFile(warnings)->CredentialsStore, "");

  tmp_.Write("bin/velkor-credential-osxkeychain", "#!/bin/sh\n", true);
  EXPECT_EQ(LoadDefaultConfigFile(warnings)->CredentialsStore, "osxkeychain");
  // Load itself never picks a store.
  auto [plain, err] = Load(tmp_.path());
  EXPECT_EQ(plain->CredentialsStore, "");

  // A configured login keeps the file store.
  tmp_.Write("config.json", R"({"auths":{"r":{"username":"u","password":"p"}}})");
  // The helper is still on PATH here, so only the configured login can have prevented its choice.
  EXPECT_EQ(LoadDefaultConfigFile(warnings)->CredentialsStore, "");
  // Neither the missing file at the start nor the later loads may have produced a warning.
  EXPECT_EQ(warnings.str(), "");
}

}  // namespace
}  // namespace engine::cli::config
