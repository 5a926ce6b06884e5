/*
 * Checks how the configuration object picks a credential store for a host and how it gathers the
 * logins of several stores into one map; a last test covers the library logger by itself. The
 * fixture installs shell scripts as helpers and catches logged messages in a vector, so a test can
 * tell a failure that is returned from one that is only logged. PATH and the logger are shared by
 * the whole process, so what SetUp changes TearDown has to undo.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/cli/config/configfile.h"
#include "engine/cli/config/credentials/file_store.h"
#include "engine/cli/config/credentials/native_store.h"
#include "base/liblog.h"
#include "testing/support/tempdir.h"

namespace engine::cli::config {
namespace {

using base::LogField;
using base::LogLevel;

struct Logged {
  LogLevel level;
  std::string message;
  std::vector<LogField> fields;
};

// Helper programs in a folder put first on PATH; messages caught.
class ConfigFileStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    old_path_ = p ? p : "";
    setenv("PATH", (tmp_.path() + ":/usr/bin:/bin").c_str(), 1);
    base::SetLibraryLogger([this](LogLevel l, std::string_view m, const std::vector<LogField>& f) {
      logged_.push_back({l, std::string(m), f});
    });
    // Knows one login; any other address is not found.
    Helper("qvgood",
           "  get) [ \"$input\" = good.example ] || { echo 'credentials not found in native keychain'; exit 1; }\n"
           "       echo '{\"Username\":\"gu\",\"Secret\":\"gs\"}' ;;\n"
           "  list) echo '{\"good.example\":\"gu\"}' ;;\n");
    Helper("qvbad", "  *) echo 'keychain locked'; exit 1 ;;\n");
  }
  void TearDown() override {
    // The logger holds a pointer to this fixture, so it must be gone before logged_ is destroyed.
    base::SetLibraryLogger(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
  }
  // The cases text must be complete arms ending in ;; because only esac follows it. The script
  // reads one line of stdin before it chooses by $1; an address without a final newline still
  // lands in input, though read then reports end of file. An action that matches no arm prints
  // nothing and exits 0.
  void Helper(const std::string& name, const std::string& cases) {
    tmp_.Write("velkor-credential-" + name, "#!/bin/sh\nread -r input\ncase \"$1\" in\n" + cases + "esac\n", true);
  }

  testing::support::TempDir tmp_{"config_stores_test"};
  std::string old_path_;
  std::vector<Logged> logged_;
};

TEST_F(ConfigFileStoresTest, StoreChoiceFollowsHelpersThenTheDefaultStore) {
  ConfigFile cfg;
  // With neither a default store nor helpers set, the logins stay in the file.
  EXPECT_NE(dynamic_cast<credentials::fileStore*>(cfg.GetCredentialsStore("r").get()), nullptr);
  cfg.CredentialsStore = "qvgood";
  cfg.CredentialHelpers = {{"own.example", "qvbad"}, {"plain.example", ""}};
  struct Case {
    const char* host;
    bool native;
  };
  // An entry for the host beats the default store even when it is empty: plain.example maps to ""
  // and so gets the file store, not qvgood. The empty host and other.example have no entry and
  // fall back to CredentialsStore.
  const Case cases[] = {{"", true}, {"other.example", true}, {"own.example", true}, {"plain.example", false}};
  for (const auto& c : cases) {
    auto s = cfg.GetCredentialsStore(c.host);
    EXPECT_EQ(dynamic_cast<credentials::nativeStore*>(s.get()) != nullptr, c.native) << c.host;
  }
  // The helper a host names is the one that runs.
  auto [ac, err] = cfg.GetAuthConfig("own.example");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("keychain locked"), std::string::npos);
  // good.example has no entry of its own, so the default qvgood answers.
  auto [good, gerr] = cfg.GetAuthConfig("good.example");
  ASSERT_FALSE(gerr) << gerr.Message();
  EXPECT_EQ(good.Password, "gs");
}

TEST_F(ConfigFileStoresTest, GetAllCredentialsLaysHelperLoginsOverTheDefaultStore) {
  ConfigFile cfg;
  cfg.GetAuthConfigs()["file.example"] = {.Username = "fu", .Password = "fp", .ServerAddress = "file.example"};
  cfg.GetAuthConfigs()["good.example"] = {.Username = "stale", .Email = "g@x", .ServerAddress = "good.example"};
  cfg.GetAuthConfigs()["empty.example"] = {.Email = "e@x", .ServerAddress = "empty.example"};
  // CredentialsStore is left unset, so the file is the default store and these three helpers are
  // asked on top of it.
  cfg.CredentialHelpers = {{"good.example", "qvgood"}, {"bad.example", "qvbad"}, {"empty.example", "qvgood"}};

  auto all = cfg.GetAllCredentials();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // file.example has no helper and passes through unchanged. For good.example the stale user
  // becomes gu with secret gs, while the Email from the file is kept. bad.example is missing from
  // the map because its helper failed.
  EXPECT_EQ(*all,
            (credentials::AuthConfigs{
                {"file.example", {.Username = "fu", .Password = "fp", .ServerAddress = "file.example"}},
                {"good.example", {.Username = "gu", .Password = "gs", .Email = "g@x", .ServerAddress = "good.example"}},
                // The helper has no login: only what config.json keeps is left.
                {"empty.example", {.Email = "e@x"}},
            }));
  // One host's failing helper does not fail the whole call; a single warning names the host.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].level, LogLevel::Warn);
  EXPECT_EQ(logged_[0].message, "Failed to get credentials for registry: bad.example");
  ASSERT_EQ(logged_[0].fields.size(), 1u);
  EXPECT_EQ(logged_[0].fields[0].key, "error");
  EXPECT_NE(logged_[0].fields[0].value.find("keychain locked"), std::string::npos);
}

TEST_F(ConfigFileStoresTest, GetAllCredentialsFailsWhenTheDefaultStoreCannotList) {
  ConfigFile cfg;
  cfg.CredentialsStore = "qvbad";
  auto all = cfg.GetAllCredentials();
  ASSERT_FALSE(all.ok());
  // Unlike one host's helper, a default store that cannot list makes the whole call fail. The
  // newline that echo prints is not part of the quoted output.
  EXPECT_EQ(all.error().Message(), "error listing credentials - err: exit status 1, out: `keychain locked`");
}

TEST_F(ConfigFileStoresTest, GetAllCredentialsFromTheDefaultHelper) {
  ConfigFile cfg;
  cfg.CredentialsStore = "qvgood";
  // This login must not show up in the result: the default store is a helper, and it lists
  // good.example alone.
  cfg.GetAuthConfigs()["only-file.example"] = {.Username = "x", .Password = "y"};
  auto all = cfg.GetAllCredentials();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, (credentials::AuthConfigs{
                      {"good.example", {.Username = "gu", .Password = "gs", .ServerAddress = "good.example"}}}));
}

// Messages sent before a logger is set and after it is cleared are dropped, so of three only the
// middle one is kept. The lambda holds got by reference, so the logger must be cleared before the
// test returns.
TEST(LibraryLogger, DiscardsUntilSetAndStopsWhenCleared) {
  base::LibraryLog(LogLevel::Info, "nobody listens");
  std::vector<std::string> got;
  base::SetLibraryLogger([&](LogLevel, std::string_view m, const std::vector<LogField>& f) {
    got.push_back(std::string(m) + (f.empty() ? "" : " " + f[0].key + "=" + f[0].value));
  });
  base::LibraryLog(LogLevel::Debug, "one", {{"file", "/x"}});
  base::SetLibraryLogger(nullptr);
  base::LibraryLog(LogLevel::Debug, "two");
  EXPECT_EQ(got, std::vector<std::string>{"one file=/x"});
}

}  // namespace
}  // namespace engine::cli::config
