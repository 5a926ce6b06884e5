/*
 * Runs the store against real files in temporary folders and checks it from up to three sides: the
 * copy State() returns, the text of state.json, and the records logged on the way. A recording
 * logger, where one is used, is installed before NewStore, because loading, migration and the
 * fallback to memory happen and log during creation. Opening a second store on the same folder
 * shows what really reached the disk. Whether a save rewrote the file is read from its inode
 * number or from the count of log records.
 */
#include "agent/pkg/state/store.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/state/test_support.h"
#include "base/timefmt.h"

namespace agent::state {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

// A rewrite renames a new temporary file over the old one, so the path gets another inode; an
// unchanged number means that no write took place. Gives 0 when the path cannot be examined.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The profile travels in the token's extras under kProfileExtra, which is where SaveAuthInfo gets
// it from, while the refresh token is an ordinary field.
oauth2::Token TokenWith(std::string refresh, token::WithProfile profile) {
  oauth2::Token t;
  t.AccessToken = "access";
  t.RefreshToken = std::move(refresh);
  t.extras.emplace(token::kProfileExtra, std::move(profile));
  return t;
}

// No writer is called here: creating the store is enough to put the encoded default state on disk.
TEST(Store, FreshFolderCreatesTheStateFile) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  EXPECT_TRUE(logs.Has("Creating new state file"));
  std::string path = dir / "state.json";
  EXPECT_EQ(store->StateFilePath(), path);
  auto text = EncodeState(DefaultState());
  EXPECT_EQ(ReadText(path), *text);
  EXPECT_EQ(store->State(), DefaultState());
}

// The mask 07777 drops the file type bits but keeps set-id and sticky bits, so a comparison with
// 0600 also fails when one of those is set. A path that cannot be examined fails the test and
// gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The state file holds the refresh token: it stays private over rewrites,
// even under a umask that leaves new files world-readable and over a file
// and folder an older version left open.
TEST(Store, StateAndInstallationIDArePrivateAfterEveryWrite) {
  // Under 022 a file created with mode 0666 ends up as 0644, so the store gets 0600 only by asking
  // for it. The umask belongs to the whole process and is put back after the last save.
  const mode_t old_umask = ::umask(022);
  TempDir parent;
  const std::string dir = parent / "app";
  // Folder and file start out too open, 0755 and 0644, so the checks below also prove that the
  // store tightens what it finds and not just what it creates.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteText(dir + "/state.json", "{}");
  ASSERT_EQ(::chmod((dir + "/state.json").c_str(), 0644), 0);
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir)});
  store->SaveAuthInfo("qv_qxc_usr_", TokenWith("refresh-1", token::WithProfile{}));
  // The refresh token differs from the first one because an equal save is skipped; this forces a
  // second rewrite over the store's own file.
  store->SaveAuthInfo("qv_qxc_usr_", TokenWith("refresh-2", token::WithProfile{}));
  ::umask(old_umask);
  EXPECT_NE(ReadText(dir + "/state.json").find("refresh-2"), std::string::npos);
  EXPECT_EQ(ModeOf(dir + "/state.json"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/installation_id.txt"), 0600u);
}

// A missing key and an explicit null both read as true, the default; only a written false turns
// autostart off.
TEST(Store, AutostartKeyOfExistingFile) {
  struct Case {
    const char* content;
    bool autostart;
  } cases[] = {
      {R"({"endpoint": "a"})", true},  // older versions lacked the key
      {R"({"autostart": null})", true},
      {R"({"autostart": false})", false},
      {R"({"autostart": true})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RecordedLogs logs;
    WriteText(dir / "state.json", c.content);
    auto store = NewStore({WithDir(dir.path())});
    EXPECT_TRUE(logs.Has("Found existing state file")) << c.content;
    EXPECT_EQ(store->State().AutostartEnabled, c.autostart) << c.content;
  }
}

// One text is not JSON at all, the other is valid JSON with a string where the list of leases
// belongs. Both are replaced whole: the readable endpoint "keep?" is not rescued.
TEST(Store, CorruptedFileIsReplacedByTheDefault) {
  for (const char* content : {"{not json", R"({"leases": "x", "endpoint": "keep?"})"}) {
    TempDir dir;
    RecordedLogs logs;
    WriteText(dir / "state.json", content);
    auto store = NewStore({WithDir(dir.path())});
    auto warn = logs.Find("Replacing corrupted state file");
    // ASSERT and not EXPECT, because the next line dereferences the record.
    ASSERT_TRUE(warn) << content;
    EXPECT_NE(logs::Find(*warn, "err")->Text().find("decode state file at path"), std::string::npos);
    EXPECT_EQ(store->State(), DefaultState());
    EXPECT_EQ(ReadText(dir / "state.json"), *EncodeState(DefaultState()));
  }
}

// The id moves from the state file to installation_id.txt and keeps its value. The state file is
// rewritten without the "installation" key, and the other settings, here autostart false, survive
// the migration.
TEST(Store, LegacyInstallationIDMovesToItsFile) {
  TempDir dir;
  RecordedLogs logs;
  WriteText(dir / "state.json", R"({"autostart": false, "installation": {"id": "iid_legacy"}})");
  auto store = NewStore({WithDir(dir.path())});
  EXPECT_EQ(ReadText(dir / "installation_id.txt"), "iid_legacy");
  EXPECT_EQ(store->InstallationID(), "iid_legacy");
  EXPECT_TRUE(logs.Has("Migrated installation ID"));
  EXPECT_EQ(ReadText(dir / "state.json").find("installation"), std::string::npos);
  EXPECT_FALSE(store->State().AutostartEnabled);
}

// When both ids exist the one in installation_id.txt wins, and the refused migration is logged as
// a failure.
TEST(Store, LegacyInstallationIDNeverReplacesAnExistingOne) {
  TempDir dir;
  RecordedLogs logs;
  WriteText(dir / "installation_id.txt", "iid_present");
  WriteText(dir / "state.json", R"({"installation": {"id": "iid_legacy"}})");
  auto store = NewStore({WithDir(dir.path())});
  EXPECT_EQ(store->InstallationID(), "iid_present");
  EXPECT_TRUE(logs.Has("Failed to migrate installation ID"));
}

TEST(Store, UnwritableFolderFallsBackToMemory) {
  TempDir dir;
  RecordedLogs logs;
  WriteText(dir / "blocker", "a file where the folder should be");
  // No folder can be created below a regular file, whatever rights the user running the test has,
  // so this fails more reliably than a folder without write permission.
  auto store = NewStore({WithDir(dir / "blocker/sub")});
  EXPECT_TRUE(logs.Has("Failed to write state file"));
  EXPECT_TRUE(logs.Has("Falling back to in-memory state store. State will not be persisted between restarts."));
  EXPECT_EQ(store->StateFilePath(), "");
  // Cleared so that the next check sees only the save. Without a file there is no write to fail,
  // and the save logs its normal message.
  logs->Clear();
  store->SaveEndpoint("127.0.0.1:1");
  EXPECT_TRUE(logs.Has("Stored agent endpoint"));
  EXPECT_EQ(store->State().Endpoint, "127.0.0.1:1");
}

// Unlike a failure at creation, a failed later write does not turn the store into an in-memory
// one: StateFilePath keeps its value, so later saves still have a file to go to.
TEST(Store, FailedWriteKeepsTheChangeInMemory) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  // A folder in the file's place makes every later write fail.
  std::filesystem::remove(dir / "state.json");
  // A rename cannot put a file in the place of a folder. The old file has to go first, since no
  // folder can be created where a file stands.
  std::filesystem::create_directories(dir / "state.json/x");
  logs->Clear();
  store->SaveRuntime("embedded", "");
  EXPECT_TRUE(logs.Has("Failed to persist runtime selection"));
  EXPECT_TRUE(logs.Has("Selected runtime may not be honored after restart"));
  EXPECT_EQ(store->State().Runtime.Type, "embedded");
  EXPECT_EQ(store->StateFilePath(), dir / "state.json");
}

// Options apply in order, so WithEphemeralStorage placed last cancels the folder set by WithDir.
// The ids differ because each such store makes a fresh one and has no file to share it through.
TEST(Store, EphemeralStorageTouchesNoFile) {
  TempDir dir;
  auto a = NewStore({WithDir(dir.path()), WithEphemeralStorage()});
  auto b = NewStore({WithDir(dir.path()), WithEphemeralStorage()});
  a->SaveEndpoint("x");
  EXPECT_FALSE(Exists(dir / "state.json"));
  EXPECT_FALSE(Exists(dir / "installation_id.txt"));
  EXPECT_NE(a->InstallationID(), b->InstallationID());
  EXPECT_EQ(a->State().Endpoint, "x");
}

TEST(Store, SaveRuntimeKeepsTheNameOfLocalOnly) {
  TempDir dir;
  auto store = NewStore({WithDir(dir.path())});
  store->SaveRuntime("embedded", "ctx");
  EXPECT_EQ(store->State().Runtime, (Runtime{"embedded", ""}));
  // For other runtime types the key is left out of the file altogether, not written as an empty
  // string.
  EXPECT_EQ(ReadText(dir / "state.json").find("local_name"), std::string::npos);
  store->SaveRuntime("local", "ctx");
  EXPECT_EQ(store->State().Runtime, (Runtime{"local", "ctx"}));
  EXPECT_NE(ReadText(dir / "state.json").find(R"("local_name": "ctx")"), std::string::npos);
}

TEST(Store, SaveAuthInfoWritesOnlyChanges) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  token::WithProfile p;
  p.Sub = "user|1";
  p.Name = "Jo";
  p.AccountType = "user";
  store->SaveAuthInfo("qv_qxc_usr_", TokenWith("r1", p));
  ino_t first = Inode(dir / "state.json");
  // Same prefix, refresh token and profile as before, so the call neither logs nor writes: one
  // record in total and the same inode.
  store->SaveAuthInfo("qv_qxc_usr_", TokenWith("r1", p));
  EXPECT_EQ(logs.CountOf("Stored auth info"), 1);
  EXPECT_EQ(Inode(dir / "state.json"), first);
  State s = store->State();
  // The stored token is the prefix joined directly to the refresh token: "qv_qxc_usr_" and "r1"
  // give "qv_qxc_usr_r1".
  EXPECT_EQ(s.CloudToken, "qv_qxc_usr_r1");
  EXPECT_EQ(s.Profile, p);
  auto stored = logs.Find("Stored auth info");
  EXPECT_EQ(logs::Find(*stored, "name")->str(), "Jo");
  EXPECT_EQ(logs::Find(*stored, "account_type")->str(), "user");
}

// Either an account type of "service" or an auth type of "custom" is enough to switch. All three
// profiles name org-new, so the last case shows that an organization in the profile alone changes
// nothing.
TEST(Store, SaveAuthInfoSwitchesTheContextOfServiceAndCustomSignIns) {
  struct Case {
    const char* name;
    std::string account_type;
    std::string auth_type;
    bool switches;
  } cases[] = {
      {"service account", "service", "", true},
      {"engine-account sign-in", "user", "custom", true},
      {"user", "user", "auth0", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = NewStore({WithDir(dir.path())});
    // The context has to be saved before the organization, because a new context empties the
    // organization.
    store->SaveAccountContext("org-old");
    Organization org;
    org.ID.QXC = "org-old";
    org.Name = "Old";
    store->SaveOrganization(org);

    token::WithProfile p;
    p.Sub = "s";
    p.AccountType = c.account_type;
    p.AuthType = c.auth_type;
    p.OrgID = "org-new";
    store->SaveAuthInfo("qv_qxc_svc_", TokenWith("r", p));
    State s = store->State();
    if (c.switches) {
      EXPECT_EQ(s.AccountContext, "org-new") << c.name;
      EXPECT_EQ(s.Organization, Organization{}) << c.name;
    } else {
      EXPECT_EQ(s.AccountContext, "org-old") << c.name;
      EXPECT_EQ(s.Organization, org) << c.name;
    }
  }
}

// With nothing stored, deleting is silent and leaves the file alone. The second half uses a
// service account because that sign-in also fills the account context, which gives the deletion
// all four values to empty.
TEST(Store, DeleteAuthInfo) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  logs->Clear();
  ino_t before = Inode(dir / "state.json");
  store->DeleteAuthInfo();
  EXPECT_TRUE(logs->Records().empty());
  EXPECT_EQ(Inode(dir / "state.json"), before);

  token::WithProfile p;
  p.Sub = "s";
  p.AccountType = "service";
  p.OrgID = "o";
  store->SaveAuthInfo("qv_qxc_svc_", TokenWith("r", p));
  Organization org;
  org.Name = "n";
  // Saved after the sign-in, whose switch to context "o" would otherwise have emptied it.
  store->SaveOrganization(org);
  store->DeleteAuthInfo();
  EXPECT_TRUE(logs.Has("Purged cloud token"));
  State s = store->State();
  EXPECT_EQ(s.CloudToken, "");
  EXPECT_EQ(s.Profile, token::WithProfile{});
  EXPECT_EQ(s.AccountContext, "");
  EXPECT_EQ(s.Organization, Organization{});
}

// Writing index 3 of an empty list makes four entries, with 0 to 2 as empty leases. Reading index
// 7, past the end, gives an empty lease and not an error.
TEST(Store, OverrideLeaseGrowsTheList) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  Lease l{"lease-3", UsedDatacenter{"dc", "https://dc", ""}, *base::ParseRFC3339("2024-05-01T08:00:00.25Z")};
  store->OverrideLease(3, l);
  State s = store->State();
  ASSERT_EQ(s.Leases.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Lease(i), Lease{});
  EXPECT_EQ(s.Lease(3), l);
  EXPECT_EQ(s.Lease(7), Lease{});
  auto stored = logs.Find("Stored lease");
  ASSERT_TRUE(stored);
  EXPECT_EQ(logs::Find(*stored, "datacenter_id")->str(), "dc");
  // The log shows the time without its fraction of a second, while the file keeps it: the reopened
  // store below must return equal leases.
  EXPECT_EQ(logs::Find(*stored, "last_activity")->str().find(".25"), std::string::npos);

  // The file holds the same leases.
  auto reopened = NewStore({WithDir(dir.path())});
  EXPECT_EQ(reopened->State().Leases, s.Leases);
}

// Sets values that differ from the defaults, so that a field Purge forgot would show. Autostart is
// set to false for this reason, as its default is true.
TEST(Store, PurgeEmptiesEverything) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  token::WithProfile p;
  p.Sub = "s";
  store->SaveAuthInfo("qv_qxc_usr_", TokenWith("r", p));
  store->SaveRuntime("local", "c");
  store->SaveEndpoint("e");
  store->SaveLastLogin(base::Time(std::chrono::seconds(1700000000)));
  store->EnableAutostart(false);
  Organization org;
  org.Name = "n";
  store->SaveOrganization(org);
  store->Purge();
  EXPECT_EQ(store->State(), DefaultState());
  auto purged = logs.Find("Purged state");
  ASSERT_TRUE(purged);
  EXPECT_EQ(logs::Find(*purged, "path")->str(), dir / "state.json");
  EXPECT_EQ(ReadText(dir / "state.json"), *EncodeState(DefaultState()));
}

// Covers both directions: a later save must not reach a copy taken earlier, and changes to the
// copy must not reach the store.
TEST(Store, CopiesAreIndependent) {
  TempDir dir;
  auto store = NewStore({WithDir(dir.path())});
  store->OverrideLease(0, Lease{"a", {}, {}});
  State copy = store->State();
  store->OverrideLease(0, Lease{"b", {}, {}});
  EXPECT_EQ(copy.Lease(0).ID, "a");
  // The entry is reached through an indirection, so a State copy that shared its entries with the
  // original would let this write show up in the store.
  copy.Leases[0]->ID = "changed";
  copy.Endpoint = "changed";
  EXPECT_EQ(store->State().Lease(0).ID, "b");
  EXPECT_EQ(store->State().Endpoint, "");
}

TEST(Store, SaveAccountContextRewritesEvenWithoutChange) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  store->SaveAccountContext("org");
  Organization org;
  org.ID.QXC = "org";
  store->SaveOrganization(org);
  // Spoils the file behind the store's back, so that matching content afterwards can only come
  // from a new write.
  WriteText(dir / "state.json", "scribbled over");
  logs->Clear();
  store->SaveAccountContext("org");
  EXPECT_TRUE(logs.Has("Stored account context"));
  EXPECT_EQ(ReadText(dir / "state.json"), *EncodeState(store->State()));
  // Only a different context empties the organization; saving the same one again leaves it in
  // place.
  EXPECT_EQ(store->State().Organization, org);
}

TEST(Store, SaveOrganizationSkipsAnEqualOne) {
  TempDir dir;
  RecordedLogs logs;
  auto store = NewStore({WithDir(dir.path())});
  Organization org;
  org.Name = "Acme";
  org.Type = "VELKOR";
  store->SaveOrganization(org);
  store->SaveOrganization(org);
  EXPECT_EQ(logs.CountOf("Stored organization"), 1);
}

// Each thread writes its own index, but every save rewrites the whole state. A snapshot written
// late, over a newer one, would therefore lose another thread's lease and make the reopened store
// differ.
TEST(Store, ConcurrentWritersLeaveAConsistentFile) {
  TempDir dir;
  auto store = NewStore({WithDir(dir.path())});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) store->OverrideLease(t, Lease{std::to_string(i), {}, {}});
    });
  }
  for (auto& th : threads) th.join();
  auto reopened = NewStore({WithDir(dir.path())});
  EXPECT_EQ(reopened->State(), store->State());
  // Each loop counts i from 0 to 19, so "19" is the last id a thread saves.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened->State().Lease(t).ID, "19");
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().extension() == ".tmp";
  EXPECT_EQ(entries, 0);
}

// Passing the lookup in as a function makes the result independent of the machine and lets the
// failure case be tested.
TEST(DefaultDir, IsTheApplicationFolderInTheCache) {
  auto d = DefaultDirFrom([] { return base::Result<std::string>(std::string("/c")); });
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/c/Fenwright/quorvane.cloud.desktop");
  auto none = DefaultDirFrom([] { return base::Result<std::string>(base::New("no home")); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "get user cache directory: no home");
}

}  // namespace
}  // namespace agent::state
