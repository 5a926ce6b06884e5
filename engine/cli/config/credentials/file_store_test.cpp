/*
 * Checks the file store over testing::MemoryFile, whose map, save counter and save error the tests
 * set and read directly. The warning flag is process-wide and outlives each test, so tests that
 * check standard error reset it first and capture the stream around each store.
 */
#include "engine/cli/config/credentials/file_store.h"

#include <gtest/gtest.h>

#include "engine/cli/config/credentials/store_testing.h"

namespace engine::cli::config::credentials {
namespace {

using types::AuthConfig;

// The port is part of the match, so "legacy.example" misses the entry on port 5000. A miss is an
// empty record without an error, hence the empty user names.
TEST(CredentialsFileStore, GetFindsExactKeysThenLegacyURLKeys) {
  testing::MemoryFile f;
  f.auths["https://legacy.example:5000/v1/"] = {.Username = "legacy",
                                                .ServerAddress = "https://legacy.example:5000/v1/"};
  f.auths["https://[::1]:5001/v2/"] = {.Username = "v6"};
  f.auths["exact.example"] = {.Username = "exact"};
  fileStore s(f);
  struct Case {
    const char* ask;
    const char* user;
  };
  const Case cases[] = {
      {"exact.example", "exact"}, {"legacy.example:5000", "legacy"}, {"[::1]:5001", "v6"},
      {"legacy.example", ""},     {"unknown.example", ""},
  };
  for (const auto& c : cases) {
    auto [ac, err] = s.Get(c.ask);
    EXPECT_FALSE(err) << c.ask;
    EXPECT_EQ(ac.Username, c.user) << c.ask;
  }
}

TEST(CredentialsFileStore, StoringTheSameRecordTwiceSavesOnce) {
  testing::MemoryFile f;
  fileStore s(f);
  AuthConfig ac{.Username = "u", .Password = "p", .ServerAddress = "r.example"};
  ::testing::internal::CaptureStderr();
  // The capture only keeps a possible warning out of the test output; whether one appears depends
  // on the tests run before.
  ASSERT_FALSE(s.Store_(ac));
  ASSERT_FALSE(s.Store_(ac));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.saves, 1);
  EXPECT_EQ(f.auths.at("r.example"), ac);
  // One differing field makes the records unequal, so the save count goes from 1 to 2.
  ac.Email = "changed@example";
  ASSERT_FALSE(s.Store_(ac));
  EXPECT_EQ(f.saves, 2);
}

TEST(CredentialsFileStore, WarnsOnceAboutUnencryptedPasswordsAndNeverForTokens) {
  // An earlier test in this process may already have used up the warning.
  detail::ResetUnencryptedWarning();
  testing::MemoryFile f;
  fileStore s(f);

  ::testing::internal::CaptureStderr();
  // A token-only record leaves the flag unset, so the password stored next still warns.
  ASSERT_FALSE(s.Store_({.ServerAddress = "a", .IdentityToken = "tok"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(s.Store_({.Username = "u", .Password = "secret-pw", .ServerAddress = "b"}));
  std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning,
            "\nWARNING! Your credentials are stored unencrypted in '/memory/config.json'.\n"
            "Configure a credential helper to remove this warning. See\n" +
                std::string(kCredentialStoreDocs) + "\n\n");
  // The warning names the file but must not reveal the password.
  EXPECT_EQ(warning.find("secret-pw"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // Silent despite a new address and password, because the flag counts per process and not per
  // login.
  ASSERT_FALSE(s.Store_({.Username = "u", .Password = "p2", .ServerAddress = "c"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CredentialsFileStore, SaveFailureIsReturnedWithTheRecordInMemory) {
  // With the flag cleared, silence below must come from the failed save and not from a warning
  // given earlier.
  detail::ResetUnencryptedWarning();
  testing::MemoryFile f;
  f.save_error = base::New("disk full");
  fileStore s(f);
  ::testing::internal::CaptureStderr();
  base::Error err = s.Store_({.Username = "u", .Password = "p", .ServerAddress = "r"});
  // No warning for a login that was not written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(f.auths.count("r"), 1u);
}

TEST(CredentialsFileStore, EraseSavesOnlyWhenSomethingWasRemoved) {
  testing::MemoryFile f;
  f.auths["r"] = {.Username = "u"};
  fileStore s(f);
  // Erasing an absent address counts as success.
  ASSERT_FALSE(s.Erase("other"));
  EXPECT_EQ(f.saves, 0);
  ASSERT_FALSE(s.Erase("r"));
  EXPECT_EQ(f.saves, 1);
  EXPECT_TRUE(f.auths.empty());
}

TEST(CredentialsFileStore, GetAllIsTheWholeMap) {
  testing::MemoryFile f;
  f.auths["a"] = {.Username = "ua"};
  f.auths["b"] = {.Username = "ub"};
  // The store is a temporary, gone before the checks, so the result has to stand without it.
  auto all = fileStore(f).GetAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, f.auths);
}

}  // namespace
}  // namespace engine::cli::config::credentials
