/*
 * Checks how the native store splits a login between a credential helper and the configuration
 * file, and how it joins the two again. The first group of tests runs against in-memory doubles:
 * tests seed and inspect the file and keychain maps directly, and the store built by the fixture
 * works on those same objects. The second group writes shell scripts into a temporary folder put
 * first on PATH, so real processes are started and the lookup of helper names is exercised too.
 */
#include "engine/cli/config/credentials/native_store.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/cli/config/credentials/default_store.h"
#include "engine/cli/config/credentials/file_store.h"
#include "engine/cli/config/credentials/store_testing.h"
#include "testing/support/tempdir.h"

namespace engine::cli::config::credentials {
namespace {

using types::AuthConfig;

class CredentialsNativeStoreTest : public ::testing::Test {
 protected:
  // The store works on file_ and keychain_ themselves, so a test may change either one, broken
  // included, after the store is made. Both members must outlive the returned store.
  nativeStore Make() { return nativeStore(testing::KeychainHelper(&keychain_), NewFileStore(file_)); }

  testing::MemoryFile file_;
  testing::Keychain keychain_;
};

TEST_F(CredentialsNativeStoreTest, StoreSendsTheSecretToTheHelperAndKeepsTheRestInTheFile) {
  auto s = Make();
  ::testing::internal::CaptureStderr();
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE is the success check here.
  ASSERT_FALSE(s.Store_(
      {.Username = "u", .Password = "pw", .Email = "e@x", .ServerAddress = "r.example", .RegistryToken = "rt"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing unencrypted
  EXPECT_EQ(keychain_.entries.at("r.example"),
            (client::Credentials{.ServerURL = "r.example", .Username = "u", .Secret = "pw"}));
  // Username and Password are gone from the file record, while RegistryToken stays in it: the
  // helper's record has room for one user name and one secret only.
  EXPECT_EQ(file_.auths.at("r.example"),
            (AuthConfig{.Email = "e@x", .ServerAddress = "r.example", .RegistryToken = "rt"}));
}

TEST_F(CredentialsNativeStoreTest, IdentityTokenTravelsAsTheTokenUser) {
  auto s = Make();
  ASSERT_FALSE(s.Store_({.ServerAddress = "r.example", .IdentityToken = "idtok"}));
  // The fixed user name <token> marks the secret as an identity token. Get turns this round:
  // <token> with idtok comes back as IdentityToken idtok, with Username and Password empty.
  EXPECT_EQ(keychain_.entries.at("r.example").Username, "<token>");
  EXPECT_EQ(keychain_.entries.at("r.example").Secret, "idtok");

  auto [ac, err] = s.Get("r.example");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ac.IdentityToken, "idtok");
  EXPECT_EQ(ac.Username, "");
  EXPECT_EQ(ac.Password, "");
  EXPECT_EQ(ac.ServerAddress, "r.example");
}

TEST_F(CredentialsNativeStoreTest, HelperFailureOnStoreLeavesTheFileAlone) {
  keychain_.broken = true;
  auto s = Make();
  base::Error err = s.Store_({.Username = "u", .Password = "pw", .ServerAddress = "r"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error storing credentials - err: exit status 1, out: `keychain locked`");
  EXPECT_TRUE(file_.auths.empty());
  // No save at all shows that the helper is asked first and that its failure ends the call before
  // the file is written.
  EXPECT_EQ(file_.saves, 0);
}

TEST_F(CredentialsNativeStoreTest, GetLaysTheHelperLoginOverTheFileRecord) {
  file_.auths["r"] = {.Username = "stale", .Email = "e@x", .ServerAddress = "r"};
  keychain_.entries["r"] = {.ServerURL = "r", .Username = "u", .Secret = "pw"};
  auto [ac, err] = Make().Get("r");
  ASSERT_FALSE(err);
  // Username stale gives way to u from the helper, while Email, which the helper cannot hold,
  // comes from the file.
  EXPECT_EQ(ac, (AuthConfig{.Username = "u", .Password = "pw", .Email = "e@x", .ServerAddress = "r"}));
}

TEST_F(CredentialsNativeStoreTest, GetWithoutHelperLoginClearsTheLogin) {
  file_.auths["r"] = {.Username = "stale", .Password = "old", .Email = "e@x", .ServerAddress = "r"};
  auto [ac, err] = Make().Get("r");
  ASSERT_FALSE(err);
  // A not-found answer is no error, but it blanks the Username and Password that the file held.
  // ServerAddress comes back empty too, although the file record had r, so a caller cannot count
  // on it here.
  EXPECT_EQ(ac, (AuthConfig{.Email = "e@x"}));
}

TEST_F(CredentialsNativeStoreTest, GetHelperFailureReturnsTheFileRecordAndTheError) {
  file_.auths["r"] = {.Email = "e@x", .ServerAddress = "r"};
  keychain_.broken = true;
  auto [ac, err] = Make().Get("r");
  ASSERT_TRUE(err);
  // The pair carries both halves: the error, and the part of the login that the file could still
  // supply.
  EXPECT_EQ(ac.Email, "e@x");
}

TEST_F(CredentialsNativeStoreTest, GetAllListsOnlyWhatTheHelperHas) {
  file_.auths["only-in-file"] = {.Username = "f", .ServerAddress = "only-in-file"};
  file_.auths["both"] = {.Email = "e@x"};
  keychain_.entries["both"] = {.ServerURL = "both", .Username = "u", .Secret = "pw"};
  keychain_.entries["helper-only"] = {.ServerURL = "helper-only", .Username = "<token>", .Secret = "t"};
  auto all = Make().GetAll();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The helper's list decides which addresses appear, so only-in-file is dropped. The entry both
  // takes its login from the helper and its Email from the file, and gains a ServerAddress that
  // the file record lacked. helper-only has no file record, and its <token> user turns secret t
  // into an IdentityToken.
  EXPECT_EQ(*all, (AuthConfigs{
                      {"both", {.Username = "u", .Password = "pw", .Email = "e@x", .ServerAddress = "both"}},
                      {"helper-only", {.ServerAddress = "helper-only", .IdentityToken = "t"}},
                  }));
}

TEST_F(CredentialsNativeStoreTest, GetAllOfAnEmptyHelperIsEmptyWhateverTheFileHolds) {
  file_.auths["r"] = {.Username = "u", .Password = "p"};
  auto all = Make().GetAll();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_F(CredentialsNativeStoreTest, EraseRemovesFromHelperThenFile) {
  file_.auths["r"] = {.Email = "e@x"};
  keychain_.entries["r"] = {.ServerURL = "r", .Username = "u", .Secret = "pw"};
  keychain_.broken = true;
  auto s = Make();
  // With the helper failing, the file record must survive, so the first Erase changes nothing. The
  // second call, made once the keychain works again, clears both places.
  ASSERT_TRUE(s.Erase("r"));
  EXPECT_EQ(file_.auths.count("r"), 1u);
  keychain_.broken = false;
  ASSERT_FALSE(s.Erase("r"));
  EXPECT_TRUE(file_.auths.empty());
  EXPECT_TRUE(keychain_.entries.empty());
}

// Real helper programs on the search path.
class CredentialsHelperOnPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    // The value is copied before setenv, which may invalidate the pointer from getenv. An unset
    // PATH gives null, which std::string cannot be built from, hence the empty fallback.
    old_path_ = p ? p : "";
    setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  ::testing::support::TempDir dir_{"native_store_test"};
  std::string old_path_;
};

TEST_F(CredentialsHelperOnPathTest, NewNativeStoreRunsTheNamedHelper) {
  // A keychain of one entry kept in a file beside the script.
  std::string db = dir_.Path("entry.json");
  // The script picks its action from $1 and gets its input on stdin. store saves the JSON as it
  // arrives and get prints it back, so the test round-trips the store's own encoding. get, erase
  // and list first drain stdin with cat, so the writer does not meet a closed pipe. With no saved
  // entry, get prints the not-found message and exits 1.
  dir_.Write("velkor-credential-qvfile",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  store) cat > '" +
                 db +
                 "' ;;\n"
                 "  get) cat > /dev/null; [ -f '" +
                 db + "' ] && cat '" + db +
                 "' && exit 0\n"
                 "       echo 'credentials not found in native keychain'; exit 1 ;;\n"
                 "  erase) cat > /dev/null; rm -f '" +
                 db +
                 "' ;;\n"
                 "  list) cat > /dev/null; echo '{}' ;;\n"
                 "esac\n",
             true);
  testing::MemoryFile f;
  auto s = NewNativeStore(f, "qvfile");
  ASSERT_FALSE(s->Store_({.Username = "u", .Password = "pw", .ServerAddress = "r.example"}));
  auto [ac, err] = s->Get("r.example");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ac.Username, "u");
  EXPECT_EQ(ac.Password, "pw");
  ASSERT_FALSE(s->Erase("r.example"));
  auto [gone, gerr] = s->Get("r.example");
  // The script now exits 1 with its not-found message, yet Get must report an empty login and no
  // error.
  ASSERT_FALSE(gerr) << gerr.Message();
  EXPECT_EQ(gone.Username, "");
}

TEST_F(CredentialsHelperOnPathTest, MissingHelperProgramFailsLikeAnyRun) {
  testing::MemoryFile f;
  auto [ac, err] = NewNativeStore(f, "qvmissing")->Get("r");
  ASSERT_TRUE(err);
  // The program never started, so the lookup error stands where an exit status would, and the out
  // part is empty.
  EXPECT_EQ(err.Message(),
            "error getting credentials - err: exec: \"velkor-credential-qvmissing\": executable file not found in "
            "$PATH, out: ``");
}

TEST_F(CredentialsHelperOnPathTest, HelperNamesThatArePathsAreRefused) {
  dir_.Write("sub/velkor-credential-x", "#!/bin/sh\necho '{}'\n", true);
  testing::MemoryFile f;
  // Both names contain a slash. The store is still built, and the refusal shows up on its first
  // use, in Get and Store_ alike; the file stays empty because the failed helper step comes before
  // the file is touched.
  for (const char* name : {"../sub/x", "/bin/sh"}) {
    auto s = NewNativeStore(f, name);
    auto [ac, err] = s->Get("r");
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("invalid credential helper name"), std::string::npos) << err.Message();
    EXPECT_TRUE(s->Store_({.Username = "u", .Password = "p", .ServerAddress = "r"}));
  }
  EXPECT_TRUE(f.auths.empty());
}

TEST_F(CredentialsHelperOnPathTest, DetectDefaultStore) {
  // A name that is given comes back unchanged. An empty one is settled by what PATH offers:
  // nothing before the script is written, its suffix osxkeychain afterwards.
  EXPECT_EQ(DetectDefaultStore("pass"), "pass");
  EXPECT_EQ(DetectDefaultStore(""), "");
  dir_.Write("velkor-credential-osxkeychain", "#!/bin/sh\n", true);
  EXPECT_EQ(DetectDefaultStore(""), "osxkeychain");
}

}  // namespace
}  // namespace engine::cli::config::credentials
