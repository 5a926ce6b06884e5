/*
 * Checks properties files from the parser up to the Config methods that use them. The first tests
 * feed text to Parse and look at raw values, order, comments and expansion; the next ones write
 * sets to temporary folders and read back text, modes and logs. The ConfigTest cases put content
 * in the user and cloud files, build a Config with New(), and then compare its settings or the
 * rewritten file. File text is mostly compared whole, so a change in key order, escaping or
 * comment handling shows up in several tests at once.
 */
#include "agent/pkg/config/properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "agent/pkg/config/test_support.h"

namespace agent::config {
namespace {

using testing::CleanEnvironment;
using testing::ConfigTest;
using testing::ReadText;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

TEST(PropertiesParse, Forms) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"a=b", "a", "b"},
      {"a = b", "a", "b"},
      {"a:b", "a", "b"},
      {"a b", "a", "b"},
      {"   a    =    b c  ", "a", "b c  "},
      {"a=", "a", ""},
      {"a", "a", ""},
      {"a==b", "a", "=b"},
      {"a\\ b = c", "a b", "c"},
      {"a\\:b\\=c = d", "a:b=c", "d"},
      {"a = one \\\n    two", "a", "one two"},
      {"a = one \\\r\n  two", "a", "one two"},
      {"a = x\\\\\nb = y", "a", "x\\"},
      {"a = \\t\\n\\r\\f\\q", "a", "\t\n\r\fq"},
      {"a = \\u00e9\\u20AC", "a", "é€"},
      {"a = \\ud83d\\ude00", "a", "😀"},
      {"a = \xc3\xa9", "a", "é"},
      {"  # c\n! d\na = 1", "a", "1"},
      {"a = 1 # not a comment", "a", "1 # not a comment"},
      {"a = 1\na = 2", "a", "2"},
  };
  for (const auto& c : cases) {
    auto p = Properties::Parse(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().Message();
    EXPECT_EQ(p->GetRaw(c.key), std::optional<std::string>(c.value)) << c.text;
  }
}

// In order: too few hex digits, digits that are not hex, a final backslash with nothing after it,
// and two lines whose key is missing. A key without a value is fine, as the "a" case of Forms
// shows.
TEST(PropertiesParse, Rejects) {
  for (const char* text : {"a = \\u12", "a = \\uzzzz", "a = b\\", "= value", ": value"}) {
    EXPECT_FALSE(Properties::Parse(text).ok()) << text;
  }
}

TEST(PropertiesParse, OrderAndComments) {
  // The second "b" changes the value to 3 and replaces the comments with its own, yet the key
  // stays first. Comments are stored without the "#" and the blank after it.
  auto p = Properties::Parse("# first\n# second\nb = 1\na = 2\n# again\nb = 3\nc = 4\n# trailing");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(p->GetRaw("b"), "3");
  EXPECT_EQ(p->Comments("b"), (std::vector<std::string>{"again"}));
  EXPECT_TRUE(p->Comments("a").empty());

  // "a" is changed where it stands, "d" goes to the end, and removing "b" closes the gap, which
  // leaves a, c, d.
  p->Set("a", "new");
  p->Set("d", "5");
  p->Remove("b");
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(p->Comments("b").empty());
}

TEST(PropertiesExpand, References) {
  CleanEnvironment env;
  CleanEnvironment::Set("QV_TEST_EXPANDED", "from-env");
  // "url" uses "port" before the line that defines it, which works because references are resolved
  // when a value is read, not while parsing. An unset variable expands to nothing and is no
  // failure, hence "[]".
  auto p = Properties::Parse("host = h\nurl = tcp://${host}:${port}\nport = 1\nenv = ${QV_TEST_EXPANDED}\nnone = [${QV_NO_SUCH_VAR}]");
  ASSERT_TRUE(p.ok());
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the check passed.
  EXPECT_FALSE(p->Check());
  EXPECT_EQ(p->Get("url"), "tcp://h:1");
  EXPECT_EQ(p->GetRaw("url"), "tcp://${host}:${port}");
  EXPECT_EQ(p->Get("env"), "from-env");
  EXPECT_EQ(p->Get("none"), "[]");
}

TEST(PropertiesExpand, BadReferencesFailTheCheck) {
  // k0 refers to k1, and so on up to k69, which refers to the undefined k70. There is no circle
  // and each brace is closed, so only the limit of 64 levels can make this text fail.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "k" + std::to_string(i) + " = ${k" + std::to_string(i + 1) + "}\n";
  for (const std::string& text : {std::string("a = ${b"), std::string("a = ${a}"), std::string("a = ${b}\nb = ${a}"),
                                  deep}) {
    auto p = Properties::Parse(text);
    // Parse accepts all of these texts; bad references are found by Check alone.
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->Check()) << text;
  }
}

TEST(PropertiesExpand, CircleIsNamedByItsKeysOnly) {
  // The value of "b" carries a recognisable text, and the message is compared whole, so any part
  // of a value leaking into the error fails the test.
  auto p = Properties::Parse("a = x${b}\nb = secret-token-${a}\n");
  ASSERT_TRUE(p.ok());
  const base::Error err = p->Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "circular reference in: a -> b -> a");
}

// "$" and "{a}" put together read "${a}": text the expansion made, kept as
// it is (reading it as a reference again never ended).
TEST(PropertiesExpand, AReferenceFormedByAnExpansionStaysText) {
  // The first "$" has no brace after it and is plain text. ${b} then gives "{a}", and the two
  // together look like a reference. "c" shows that the text also stays untouched when another
  // value takes it in.
  auto p = Properties::Parse("a = $${b}\nb = {a}\nc = <${a}>\n");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Check());
  EXPECT_EQ(p->Get("a"), "${a}");
  EXPECT_EQ(p->Get("c"), "<${a}>");
}

// Each key is two copies of the one before: a few hundred bytes that would
// expand to 2^40 bytes. The check fails at once with the length cap.
TEST(PropertiesExpand, DoublingChainFailsFastWithALengthError) {
  // k0 has 2 bytes and each step doubles that, so key number i would have 2^(i+1) bytes. k19 is
  // exactly 1048576 bytes and still fits; k20 is the first one over the cap.
  std::string text = "k0 = xx\n";
  for (int i = 1; i <= 40; ++i) {
    text += "k" + std::to_string(i) + " = ${k" + std::to_string(i - 1) + "}${k" + std::to_string(i - 1) + "}\n";
  }
  auto p = Properties::Parse(text);
  ASSERT_TRUE(p.ok());
  const base::Error err = p->Check();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is longer than 1048576 bytes"), std::string::npos) << err.Message();
  EXPECT_EQ(p->Get("k40"), "${k39}${k39}");  // the raw value, as for any failed expansion
  // 2 bytes doubled three times are 16. Short keys still expand although the set as a whole fails
  // the check.
  EXPECT_EQ(p->Get("k3")->size(), 16u);
}

// Each key or value needs an escape to survive a round trip: a bare space, ":" or "=" would end
// the key, a leading "#" would make the line a comment, and a leading blank of a value would be
// skipped. Blanks inside a value need none, and "${ref}" is written as it is so that it remains a
// reference.
TEST(PropertiesWrite, EscapesAndOrder) {
  Properties p;
  p.Set("plain", "value");
  p.Set("a key:x=y", "tab\there\nnew\\line ${ref}");
  p.Set("#hash", " lead");
  TempDir dir;
  // Neither "sub" nor "dir" exists yet, so the write has to create both levels.
  std::string path = dir / "sub/dir/x.properties";
  ASSERT_FALSE(writeTo(path, p));
  std::string text = ReadText(path);
  EXPECT_EQ(text,
            "plain = value\n"
            "a\\ key\\:x\\=y = tab\\there\\nnew\\\\line ${ref}\n"
            "\\#hash = \\ lead\n");
  auto back = Properties::Parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Keys(), p.Keys());
  // Compared raw, since Get would replace "${ref}" and hide a difference in the stored text.
  for (const auto& k : p.Keys()) EXPECT_EQ(back->GetRaw(k), p.GetRaw(k)) << k;
}

TEST(PropertiesWrite, FailuresWrapTheSharedError) {
  TempDir dir;
  // A regular file stands where a folder is needed, so the write fails while creating the parent.
  WriteText(dir / "file", "x");
  Properties p;
  p.Set("a", "b");
  auto err = writeTo(dir / "file/sub/x.properties", p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrFailedToSave()));
  // rfind from position 0 tests for a prefix; what follows the bracket is left open.
  EXPECT_EQ(err.Message().rfind("failed to save the config: failed to create parent directory for config [", 0), 0u);

  // Here the parent exists but the target is itself a folder, so the failure comes from the later
  // step, the writing.
  std::filesystem::create_directories(dir / "folder.properties");
  err = writeTo(dir / "folder.properties", p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrFailedToSave()));
  EXPECT_NE(err.Message().find("failed to write properties file"), std::string::npos) << err.Message();
}

// The file holds the user's cloud settings: a new one is private, a mode
// the user chose stays, but for other users' write permission, which goes
// with one warning; a linked file stays linked, and the write replaces
// the file in one step, so a crash part-way never leaves half of it.
TEST(PropertiesWrite, ReplacesTheFileInOneStepKeepingItsModeAndPrivateWhenNew) {
  // "want" is the mode after the write. It differs from "existing" only where group or others
  // could write: 0666 and 0664 both become 0644.
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // none: no file yet
    bool linked = false;             // the path is a link to the file
    mode_t want;
  } cases[] = {
      {"new file", std::nullopt, false, 0600},
      {"user's 0644", 0644, false, 0644},
      {"user's 0640", 0640, false, 0640},
      {"user's 0600", 0600, false, 0600},
      {"linked 0644", 0644, true, 0644},
      // Another user could send the token elsewhere.
      {"world-writable 0666", 0666, false, 0644},
      {"linked world-writable 0666", 0666, true, 0644},
      {"group-writable 0664", 0664, false, 0644},
  };
  constexpr char kDropped[] = "The properties file could be written by other users: saved without their write permission";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log recorder and the folder are new for each case, so the counts below start from zero.
    RecordedLogs logs;
    TempDir dir;
    const std::string path = dir / "home/.quorvane.properties";
    // In the linked cases the real file lies in another folder and "path" is only the link. Modes
    // and inodes are therefore read from "file", while writes go through "path".
    const std::string file = c.linked ? dir / "dotfiles/quorvane.properties" : path;
    if (c.existing) {
      WriteText(file, "old = 1\n");
      // The mode is set explicitly because the one given at creation depends on the umask of the
      // test process.
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
      if (c.linked) {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_symlink(file, path);
      }
    }
    struct stat before {};
    // False for the new-file case, which has no earlier inode to compare with.
    const bool had = ::stat(file.c_str(), &before) == 0;
    Properties p;
    p.Set("other", "kept");
    p.Set("qx.host", "tcp://127.0.0.1:9");
    ASSERT_FALSE(writeTo(path, p));
    EXPECT_EQ(ReadText(path), "other = kept\nqx.host = tcp://127.0.0.1:9\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The mask removes the file type bits that stat puts in the same field.
    EXPECT_EQ(after.st_mode & 07777, c.want);
    // A new inode: written beside and renamed over, never truncated in place.
    if (had) EXPECT_NE(after.st_ino, before.st_ino);
    if (c.linked) EXPECT_TRUE(std::filesystem::is_symlink(path));
    // "home" must hold one entry, the properties file or its link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "home"), std::filesystem::directory_iterator()),
              1)
        << "a temporary file was left";
    // 022 covers write permission for group and others: 0664 & 022 is 020, so a warning is due,
    // while 0644 & 022 is 0.
    const bool dropped = c.existing && (*c.existing & 022) != 0;
    EXPECT_EQ(logs.CountOf(kDropped), dropped ? 1 : 0);
    // The next save finds nothing to drop, and tells nothing.
    ASSERT_FALSE(writeTo(path, p));
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.want);
    // The recorder still holds the first save's warning, so an unchanged count proves that the
    // second save logged none.
    EXPECT_EQ(logs.CountOf(kDropped), dropped ? 1 : 0);
  }
}

TEST(PropertiesLoad, MergedAndMissing) {
  TempDir dir;
  WriteText(dir / "one", "a = 1\nb = 1\n");
  // "c" refers to a key of the other file, so its value "1" shows that expansion sees the merged
  // set. "b" takes the later value but keeps the place it got from the first file.
  WriteText(dir / "two", "b = 2\nc = ${a}\n");
  RecordedLogs logs;
  Properties p = loadProperties({dir / "one", dir / "missing", dir / "two"});
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.Get("b"), "2");
  EXPECT_EQ(p.Get("c"), "1");
  // A missing file is normal and must not be logged.
  EXPECT_TRUE(logs->Records().empty());
}

TEST(PropertiesLoad, ARejectedFileHidesAll) {
  TempDir dir;
  WriteText(dir / "one", "a = 1\n");
  // The reference is never closed. The good file's "a" is lost too, because a failure gives an
  // empty set and not a partial one.
  WriteText(dir / "two", "b = ${oops\n");
  RecordedLogs logs;
  Properties p = loadProperties({dir / "one", dir / "two"});
  EXPECT_EQ(p.Len(), 0u);
  auto r = logs.Find("Error while loading properties file");
  ASSERT_TRUE(r);
  EXPECT_EQ(logs::Find(*r, "error")->Text(), "malformed expression");
}

// Any case is accepted, but blanks are not trimmed, so " true" is false. Counts take digits only,
// without a sign. "1h30m" is 60 + 30 = 90 minutes, and a bare "90" is no duration because it lacks
// a unit.
TEST(PropertyForms, Values) {
  for (const char* yes : {"1", "true", "TRUE", "Yes", "on", "On"}) EXPECT_TRUE(PropertyBool(yes)) << yes;
  for (const char* no : {"0", "", "false", "no", "maybe", " true"}) EXPECT_FALSE(PropertyBool(no)) << no;
  EXPECT_EQ(PropertyCount("12"), 12u);
  EXPECT_FALSE(PropertyCount("-1"));
  EXPECT_FALSE(PropertyCount("+1"));
  EXPECT_FALSE(PropertyCount("1x"));
  EXPECT_FALSE(PropertyCount(""));
  EXPECT_EQ(PropertyDuration("1h30m"), base::Duration(std::chrono::minutes(90)));
  EXPECT_FALSE(PropertyDuration("90"));
}

// The properties layer and the user-file operations.

TEST_F(ConfigTest, PropertiesLayerReadsEveryKey) {
  // "cloud.endpoint" stands in both files to show which one wins. The other three keys are only
  // here and must survive the merge.
  WriteText(user_file(),
            "cloud.endpoint = https://user\n"
            "cloud.tunnel = yes\n"
            "cloud.logs.verbose = true\n"
            "qxc.project.key = p\n");
  // "host" is an ordinary key that exists for the reference in the second registry URL. Expanded,
  // that URL would read "h/r1", so the expected "${host}/r1" proves that the raw value is used.
  WriteText(cloud_file(),
            "cloud.endpoint = https://cloud\n"
            "cloud.discovery.endpoint = https://disc\n"
            "cloud.discovery.timeout = 90s\n"
            "cloud.telemetry.endpoint = https://tele/report\n"
            "cloud.private_registry.proxy.url = r0\n"
            "cloud.private_registry.proxy.url.1 = ${host}/r1\n"
            "host = h\n"
            "cloud.private_registry.proxy.allowed_image_name_globs = a/*\n"
            "cloud.private_registry.proxy.insecure_skip_verify = on\n"
            "cloud.logs.trace = false\n"
            "qxc.project.url = https://p\n"
            "qxc.workflow.key = w\n"
            "qxc.workflow.url = https://w\n"
            "experimental.desktop.connect.enable = 1\n"
            "embedded.runtime.vpn_support.enable = no\n"
            "update.channel = beta\n"
            "update.endpoints.versions = https://v\n"
            "update.endpoints.appcast = https://a\n");
  auto cfg = New();
  Settings s = cfg->Get();
  EXPECT_EQ(s.Endpoint, "https://cloud");  // cloud.properties wins
  EXPECT_EQ(s.DiscoveryEndpoint, "https://disc");
  EXPECT_EQ(s.TelemetryEndpoint, "https://tele/report");
  EXPECT_EQ(s.DiscoveryTimeout, std::chrono::seconds(90));
  EXPECT_TRUE(s.Tunnel);
  EXPECT_EQ(s.LogLevel, LogLevel("debug"));  // false trace does not lower it
  auto urls = s.PrivateImageProxyConfig.PrivateRegistryUrls;
  // Sorted first, so the test does not depend on the order in which the registries were added.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"${host}/r1", "r0"}));  // as written
  EXPECT_EQ(s.PrivateImageProxyConfig.AllowedImageNameGlobs, "a/*");
  EXPECT_TRUE(s.PrivateImageProxyConfig.InsecureSkipVerify);
  // The key comes from the user file and the URL from the cloud file: one structure can be filled
  // from both.
  EXPECT_EQ(s.QXCProject, (QXCAttribute{"p", "https://p"}));
  EXPECT_EQ(s.QXCWorkflow, (QXCAttribute{"w", "https://w"}));
  EXPECT_TRUE(cfg->ConnectEnabled());
  EXPECT_FALSE(s.EmbeddedRuntime.VPNSupportEnabled);
  EXPECT_EQ(s.Update, (ClientUpdateConfig{"beta", {"https://v", "https://a"}}));
}

TEST_F(ConfigTest, ProxyKeysSetTheEnvironment) {
  CleanEnvironment::Set("HTTP_PROXY", "http://before");
  WriteText(cloud_file(), "http_proxy =\nhttps_proxy = http://secure\nno_proxy = localhost\n");
  // Called for its effect on the process environment alone. The empty "http_proxy" must leave the
  // earlier value in place, while the other two are set.
  New();
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://before");
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://secure");
  EXPECT_STREQ(std::getenv("NO_PROXY"), "localhost");
}

TEST_F(ConfigTest, SaveAddrRewritesTheUserFile) {
  WriteText(user_file(), "# a comment\n# another\nqx.host = tcp://old:1\n");
  auto cfg = New();
  auto [addr, err] = cfg->SaveAddr("tcp://127.0.0.1:2375");
  EXPECT_FALSE(err);
  EXPECT_EQ(addr, "tcp://127.0.0.1:2375");
  // The comments are gone because a rewrite saves keys and values only.
  EXPECT_EQ(ReadText(user_file()), "qx.host = tcp://127.0.0.1:2375\nvelkor.host = tcp://127.0.0.1:2375\n");
}

TEST_F(ConfigTest, SaveAddrDropsStaleKeys) {
  // The two stale keys stand between others to show that removal keeps the order of the rest.
  // "qx.host" is changed in place, and "velkor.host", being new, goes last.
  WriteText(user_file(), "z = 1\nvelkor.client.strategy = x\nqx.host = old\ncloud.leaseId = l\na = 2\n");
  auto cfg = New();
  ASSERT_FALSE(cfg->SaveAddr("new").second);
  EXPECT_EQ(ReadText(user_file()), "z = 1\nqx.host = new\na = 2\nvelkor.host = new\n");
}

TEST_F(ConfigTest, SaveAddrCreatesTheFile) {
  // The home folder does not exist yet. Building the config must accept that, and the save then
  // creates the folder along with the file.
  auto cfg = NewWithOpts({WithFolders(home() + "/new/home", config_dir())}).value();
  ASSERT_FALSE(cfg->SaveAddr("h:1").second);
  EXPECT_EQ(ReadText(home() + "/new/home/.quorvane.properties"), "qx.host = h:1\nvelkor.host = h:1\n");
}

TEST_F(ConfigTest, SaveAddrRefusesToReplaceARejectedFile) {
  const std::string rejected = "qx.host = ${broken\nother = keep\n";
  WriteText(user_file(), rejected);
  // Construction still succeeds, as the reading side treats a rejected file as an empty set.
  // Saving from that empty set would wipe "other", so both writers must refuse and leave each byte
  // as it was.
  auto cfg = New();
  auto [addr, err] = cfg->SaveAddr("h:1");
  EXPECT_EQ(addr, "h:1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrFailedToSave()));
  EXPECT_EQ(ReadText(user_file()), rejected);
  EXPECT_TRUE(base::Is(cfg->SaveReuseFlag(true), ErrFailedToSave()));
  EXPECT_EQ(ReadText(user_file()), rejected);
}

TEST_F(ConfigTest, LoadAddr) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"qx.host = tcp://localhost:1234\n", "localhost:1234"},
      {"velkor.host = unix:///run/x.sock\n", "unix:///run/x.sock"},
      {"velkor.host = b\nqx.host = a\n", "a"},
      {"qx.host = tcp://\n", ""},
      {"qx.host = tcp:/\n", "tcp:/"},
  };
  for (const auto& c : cases) {
    WriteText(user_file(), c.content);
    auto addr = New()->LoadAddr();
    ASSERT_TRUE(addr.ok()) << c.content;
    EXPECT_EQ(*addr, c.want) << c.content;
  }
  WriteText(user_file(), "other = 1\n");
  auto missing = New()->LoadAddr();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "'qx.host' and 'velkor.host' is not set in [" + user_file() + "]");
}

// "maybe" counts as present but false, which differs from the absent key in the second member
// only.
TEST_F(ConfigTest, ReuseFlag) {
  struct Case {
    const char* content;
    std::pair<bool, bool> want;
  } cases[] = {
      {"quorvane.reuse.enable = Yes\n", {true, true}},
      {"quorvane.reuse.enable = maybe\n", {false, true}},
      {"other = 1\n", {false, false}},
  };
  for (const auto& c : cases) {
    WriteText(user_file(), c.content);
    EXPECT_EQ(New()->LoadReuseFlag(), c.want) << c.content;
  }
  // The file still holds the last case's "other = 1", so the saved flag is appended after it.
  auto cfg = New();
  ASSERT_FALSE(cfg->SaveReuseFlag(false));
  EXPECT_EQ(ReadText(user_file()), "other = 1\nquorvane.reuse.enable = false\n");
  EXPECT_EQ(cfg->LoadReuseFlag(), std::make_pair(false, true));
}

// Read-only takes three forms: SaveReuseFlag fails with its own error, SaveAddr reports success
// without writing, and a direct write fails with the shared save error.
TEST_F(ConfigTest, ReadOnlyRefusesOrSkipsWrites) {
  const std::string content = "# keep me\nqx.host = old\n";
  WriteText(user_file(), content);
  auto cfg = New();
  cfg->MarkAsReadOnly();
  auto err = cfg->SaveReuseFlag(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "config is read-only");
  auto [addr, save_err] = cfg->SaveAddr("new");
  EXPECT_EQ(addr, "new");
  EXPECT_FALSE(save_err);
  Properties p;
  p.Set("a", "b");
  auto write_err = cfg->writeToQXPropsFile(p);
  EXPECT_TRUE(base::Is(write_err, ErrFailedToSave()));
  EXPECT_EQ(write_err.Message(), "failed to save the config: configuration is read-only");
  // Any write would have dropped the "# keep me" line, so equal text proves that none of the three
  // calls touched the file.
  EXPECT_EQ(ReadText(user_file()), content);
  // Reading is unaffected.
  EXPECT_EQ(*cfg->LoadAddr(), "old");
}

}  // namespace
}  // namespace agent::config
