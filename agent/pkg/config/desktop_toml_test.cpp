/*
 * Tests the desktop file's decoding first, then how its values and the environment's rank among
 * the other layers. The first group calls decodeDesktopTOML and readDesktopTOML directly. The
 * ConfigTest cases write the properties, desktop or .env file or set variables, then build a
 * configuration with New() and look at its settings; after changing an input they build another
 * one. Together they show the desktop file overriding the properties and the environment
 * overriding both. Where messages matter, a RecordedLogs is created before New(), so that it
 * catches what the loading logs.
 */
#include "agent/pkg/config/desktop_toml.h"

#include <gtest/gtest.h>

#include "agent/pkg/config/test_support.h"
#include "agent/pkg/state/files.h"
#include "base/exec.h"

namespace agent::config {
namespace {

using testing::CleanEnvironment;
using testing::ConfigTest;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

// The closing [unknown] table checks that keys without a field are passed over and don't fail the
// file.
TEST(DesktopTOMLDecode, EveryKey) {
  auto t = decodeDesktopTOML(R"(
log-level = "debug"
default-runtime = "local"

[embedded-runtime]
enable-vpn-support = false
vm-image = "https://img"

[project]
key = "pk"
url = "https://p"

[workflow]
key = "wk"

[private-registry]
urls = ["r1", "r2"]
allowed-image-name-globs = ["a/*", "b/*"]
insecure-skip-verify = true

[cloud]
use-websocket = true
idle-timeout = "90s"

[cloud.discovery]
timeout = "2m"

[cloud.bind-mounts]
enable = false
allow-list = []

[update]
channel = "beta"

[update.endpoints]
versions = "https://v"
appcast = "https://a"

[auth]
use-velkor-auth = false

[unknown]
whatever = 1
)",
                             "desktop.toml");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->LogLevel, LogLevel("debug"));
  EXPECT_EQ(t->DefaultRuntime, "local");
  // The field is an optional, and an unset one doesn't equal false: this checks that the key was
  // seen as well as its value. The other comparisons with false rely on the same.
  EXPECT_EQ(t->EmbeddedRuntime.EnableVPNSupport, false);
  EXPECT_EQ(t->EmbeddedRuntime.VMImage, "https://img");
  EXPECT_EQ(t->Project.Key, "pk");
  EXPECT_EQ(t->Project.URL, "https://p");
  EXPECT_EQ(t->Workflow.Key, "wk");
  EXPECT_EQ(t->PrivateRegistry.URLs, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(t->PrivateRegistry.AllowedImageNameGlobs, (std::vector<std::string>{"a/*", "b/*"}));
  EXPECT_EQ(t->PrivateRegistry.InsecureSkipVerify, true);
  EXPECT_EQ(t->Cloud.UseWebsocket, true);
  EXPECT_EQ(t->Cloud.IdleTimeout, "90s");
  EXPECT_EQ(t->Cloud.Discovery.Timeout, "2m");
  EXPECT_EQ(t->Cloud.BindMounts.Enable, false);
  // Likewise for the list: `[]` has to arrive as present and empty, since the settings layer
  // treats an absent list differently.
  EXPECT_EQ(t->Cloud.BindMounts.AllowList, std::vector<std::string>{});
  EXPECT_EQ(t->Update.Channel, "beta");
  EXPECT_EQ(t->Update.Endpoints.Versions, "https://v");
  EXPECT_EQ(t->Update.Endpoints.Appcast, "https://a");
  EXPECT_EQ(t->Auth.UseVelkorAuth, false);
}

TEST(DesktopTOMLDecode, AbsentKeysStayAbsent) {
  auto t = decodeDesktopTOML("[cloud]\nidle-timeout = \"1m\"\n", "x");
  ASSERT_TRUE(t.ok());
  // These test presence, not value. [cloud] itself is in the text, so a table that exists mustn't
  // make its missing keys look set.
  EXPECT_FALSE(t->Cloud.UseWebsocket);
  EXPECT_FALSE(t->Cloud.BindMounts.AllowList);
  EXPECT_FALSE(t->Auth.UseVelkorAuth);
}

TEST(DesktopTOMLDecode, KeysMatchWithoutCase) {
  // Both a table name and plain keys differ in case from the names the decoder asks for.
  auto t = decodeDesktopTOML("Log-Level = \"warn\"\n[Cloud]\nUse-WebSocket = false\n", "x");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->LogLevel, LogLevel("warn"));
  EXPECT_EQ(t->Cloud.UseWebsocket, false);
}

TEST(DesktopTOMLDecode, WrongTypesFailTheFile) {
  // One wrong type for each kind of binding: a number and a boolean for texts, a number for a
  // table, a text for a list, a number inside a list, a text for a boolean. The last isn't TOML at
  // all and fails in the parser.
  for (const char* text : {"[cloud]\nidle-timeout = 300\n", "default-runtime = true\n", "cloud = 1\n",
                           "[private-registry]\nurls = \"r\"\n", "[private-registry]\nurls = [1]\n",
                           "[auth]\nuse-velkor-auth = \"yes\"\n", "not toml ="}) {
    EXPECT_FALSE(decodeDesktopTOML(text, "x").ok()) << text;
  }
  auto t = decodeDesktopTOML("[cloud]\nidle-timeout = 300\n", "x");
  // The message has to give the full dotted key, so the table name must be joined to the key.
  EXPECT_NE(t.error().Message().find("cloud.idle-timeout"), std::string::npos) << t.error().Message();
}

TEST(ReadDesktopTOML, ErrorsNameTheStep) {
  TempDir dir;
  auto missing = readDesktopTOML(dir / "desktop.toml");
  ASSERT_FALSE(missing.ok());
  // The cause must survive the wrapping: applyDesktopTOML relies on this test to stay silent about
  // a missing file.
  EXPECT_TRUE(state::IsNotExist(missing.error()));
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(missing.error().Message().rfind("open desktop config file: ", 0), 0u);

  // A folder passes the open and fails at the read, which reaches the second step without touching
  // permissions.
  std::filesystem::create_directories(dir / "folder.toml");
  auto folder = readDesktopTOML(dir / "folder.toml");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message().rfind("read desktop config file: ", 0), 0u);

  // Valid TOML with a wrong type: a failed binding counts as the parse step too.
  WriteText(dir / "bad.toml", "[cloud]\nidle-timeout = 300\n");
  auto bad = readDesktopTOML(dir / "bad.toml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse desktop config file: ", 0), 0u);
}

// The desktop-settings layer.

TEST_F(ConfigTest, UseWebsocketOverridesTheProperty) {
  WriteText(cloud_file(), "cloud.tunnel = true\n");
  // Shows that the property alone gives true, so the false below can only come from the desktop
  // file.
  EXPECT_TRUE(New()->Get().Tunnel);
  WriteText(toml_file(), "[cloud]\nuse-websocket = false\n");
  EXPECT_FALSE(New()->Get().Tunnel);
}

TEST_F(ConfigTest, EmptyAllowListAllowsNothing) {
  // An empty list has to replace the default folders, not be taken for a missing key.
  WriteText(toml_file(), "[cloud.bind-mounts]\nallow-list = []\n");
  EXPECT_TRUE(New()->Get().BindMounts.AllowList.empty());
  WriteText(toml_file(), "[cloud.bind-mounts]\nenable = false\n");
  Settings s = New()->Get();
  // With allow-list absent the five default folders stay, even though the same table sets another
  // key.
  EXPECT_EQ(s.BindMounts.AllowList.size(), 5u);
  EXPECT_FALSE(s.BindMounts.Enabled);
}

TEST_F(ConfigTest, LogLevelOfTheDesktopFile) {
  // Puts "trace" in the layer below, so that a rejected level can be told from the plain default.
  WriteText(cloud_file(), "cloud.logs.trace = true\n");
  WriteText(toml_file(), "log-level = \"verbose\"\n");
  RecordedLogs logs;
  EXPECT_EQ(New()->Get().LogLevel, LogLevel("trace"));
  auto warn = logs.Find("Ignoring unknown log level from desktop config");
  ASSERT_TRUE(warn);
  EXPECT_EQ(logs::Find(*warn, "provided_value")->str(), "verbose");
  EXPECT_EQ(logs::Find(*warn, "allowed_values")->strings(),
            (std::vector<std::string>{"error", "warn", "info", "debug", "trace"}));

  WriteText(toml_file(), "log-level = \"warn\"\n");
  EXPECT_EQ(New()->Get().LogLevel, LogLevel("warn"));
  // Levels match by exact case: "WARN" is unknown, so the result is the properties' "trace" and
  // not "warn".
  WriteText(toml_file(), "log-level = \"WARN\"\n");
  EXPECT_EQ(New()->Get().LogLevel, LogLevel("trace"));
}

TEST_F(ConfigTest, GlobsAloneLeaveTheURLs) {
  // Both values are set below: "old" must vanish, as the globs are replaced and not added to,
  // while "r" must stay.
  WriteText(cloud_file(), "cloud.private_registry.proxy.url = r\ncloud.private_registry.proxy.allowed_image_name_globs = old\n");
  WriteText(toml_file(), "[private-registry]\nallowed-image-name-globs = [\"a/*\", \"b/*\"]\n");
  auto proxy = New()->Get().PrivateImageProxyConfig;
  EXPECT_EQ(proxy.AllowedImageNameGlobs, "a/*,b/*");
  EXPECT_EQ(proxy.PrivateRegistryUrls, (std::vector<std::string>{"r"}));
}

TEST_F(ConfigTest, BadDurationsAreSkipped) {
  WriteText(toml_file(), "[cloud]\nidle-timeout = \"soon\"\n[cloud.discovery]\ntimeout = \"30s\"\n");
  RecordedLogs logs;
  Settings s = New()->Get();
  // Five minutes is the default, kept because "soon" was rejected. The valid timeout in the same
  // file still applies, so one bad duration doesn't stop the others.
  EXPECT_EQ(s.IdleTimeout, std::chrono::minutes(5));
  EXPECT_EQ(s.DiscoveryTimeout, std::chrono::seconds(30));
  auto warn = logs.Find("Failed to parse idle timeout from config as a duration");
  ASSERT_TRUE(warn);
  EXPECT_EQ(logs::Find(*warn, "value")->str(), "soon");
  EXPECT_EQ(logs::Find(*warn, "path")->str(), toml_file());
}

TEST_F(ConfigTest, UndecodableDesktopFileIsIgnoredWhole) {
  // The good key stands before the bad one on purpose: "local" has been decoded when 300 fails,
  // and must still not reach the settings.
  WriteText(toml_file(), "default-runtime = \"local\"\n[cloud]\nidle-timeout = 300\n");
  RecordedLogs logs;
  Settings s = New()->Get();
  EXPECT_EQ(s.DefaultRuntime, "");
  EXPECT_EQ(s.IdleTimeout, std::chrono::minutes(5));
  auto err = logs.Find("Failed to read desktop config");
  ASSERT_TRUE(err);
  // The logged error names the step, so a wrong type can be told from an unreadable file.
  EXPECT_EQ(logs::Find(*err, "err")->Text().rfind("parse desktop config file: ", 0), 0u);
  EXPECT_FALSE(logs.Has("Applying desktop config from file"));
}

TEST_F(ConfigTest, MissingDesktopFileLogsNothing) {
  RecordedLogs logs;
  New();
  EXPECT_FALSE(logs.Has("Failed to read desktop config"));
  EXPECT_FALSE(logs.Has("Applying desktop config from file"));
}

// Keys left out here matter as much as those given: they show that a table present in part keeps
// the defaults of the rest.
TEST_F(ConfigTest, DesktopFileFillsEachField) {
  WriteText(toml_file(), R"(
default-runtime = "local"
[embedded-runtime]
enable-vpn-support = false
vm-image = "https://img"
[project]
url = "https://p"
[update]
channel = "beta"
[update.endpoints]
appcast = "https://a"
[auth]
use-velkor-auth = false
[private-registry]
urls = ["t1"]
insecure-skip-verify = true
)");
  Settings s = New()->Get();
  EXPECT_EQ(s.DefaultRuntime, "local");
  EXPECT_FALSE(s.EmbeddedRuntime.VPNSupportEnabled);
  EXPECT_EQ(s.EmbeddedRuntime.VMImageURI, "https://img");
  // Only the url is given, so the key stays at its empty default.
  EXPECT_EQ(s.QXCProject, (QXCAttribute{"", "https://p"}));
  // There is no [workflow] table, so this is the default key.
  EXPECT_EQ(s.QXCWorkflow.Key, "desktop");
  EXPECT_EQ(s.Update.Channel, "beta");
  EXPECT_EQ(s.Update.Endpoints.Appcast, "https://a");
  EXPECT_NE(s.Update.Endpoints.Versions, "");  // the default stays
  EXPECT_FALSE(s.Auth.UseVelkorAuth);
  EXPECT_EQ(s.PrivateImageProxyConfig.PrivateRegistryUrls, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(s.PrivateImageProxyConfig.InsecureSkipVerify);
}

// The environment layer.

TEST_F(ConfigTest, StrictBooleansOfTheEnvironment) {
  WriteText(cloud_file(), "cloud.logs.verbose = yes\n");
  EXPECT_EQ(New()->Get().LogLevel, LogLevel("debug"));  // the properties form accepts yes

  ::unlink(cloud_file().c_str());
  // Neither value is a strict boolean. "yes" was good enough for the properties file above, and an
  // empty boolean is rejected, not taken as unset.
  CleanEnvironment::Set("QX_CLOUD_LOGS_VERBOSE", "yes");
  CleanEnvironment::Set("QX_CLOUD_LOGS_TRACE", "");
  RecordedLogs logs;
  EXPECT_EQ(New()->Get().LogLevel, LogLevel("info"));
  std::vector<std::string> rejected;
  // Goes through the records by hand because both warnings are wanted, in the order the variables
  // are read: verbose, then trace.
  for (const auto& r : logs->Records()) {
    if (r.message != "Failed to parse environment variable as bool") continue;
    rejected.push_back(logs::Find(r, "env_var")->str());
  }
  EXPECT_EQ(rejected, (std::vector<std::string>{"QX_CLOUD_LOGS_VERBOSE", "QX_CLOUD_LOGS_TRACE"}));

  CleanEnvironment::Set("QX_CLOUD_LOGS_VERBOSE", "T");
  // A false trace mustn't undo the "debug" that the verbose variable has just set.
  CleanEnvironment::Set("QX_CLOUD_LOGS_TRACE", "False");
  EXPECT_EQ(New()->Get().LogLevel, LogLevel("debug"));
}

TEST_F(ConfigTest, EnvironmentOverridesTheFiles) {
  WriteText(toml_file(), "default-runtime = \"local\"\n[cloud]\nuse-websocket = true\n");
  // An empty text variable counts as set, so it clears the file's "local"; the same empty text in
  // the desktop file would change nothing.
  CleanEnvironment::Set("QX_DESKTOP_DEFAULT_RUNTIME", "");
  // "0" is one of the strict forms, and has to beat the true of the desktop file.
  CleanEnvironment::Set("QX_CLOUD_USE_WEBSOCKET", "0");
  CleanEnvironment::Set("QX_CLOUD_BIND_MOUNTS_ENABLED", "false");
  CleanEnvironment::Set("QX_CLOUD_DISCOVERY_TIMEOUT", "45s");
  CleanEnvironment::Set("QX_DESKTOP_EMBEDDED_RUNTIME_VM_IMAGE", "");
  Settings s = New()->Get();
  EXPECT_EQ(s.DefaultRuntime, "");
  EXPECT_FALSE(s.Tunnel);
  EXPECT_FALSE(s.BindMounts.Enabled);
  EXPECT_EQ(s.DiscoveryTimeout, std::chrono::seconds(45));
  EXPECT_EQ(s.EmbeddedRuntime.VMImageURI, "");
}

TEST_F(ConfigTest, RejectedDurationKeepsTheLowerLayer) {
  WriteText(cloud_file(), "cloud.discovery.timeout = 10m\n");
  // Not in duration syntax, unlike the "10m" of the properties file, whose value has to remain.
  CleanEnvironment::Set("QX_CLOUD_DISCOVERY_TIMEOUT", "10 minutes");
  RecordedLogs logs;
  EXPECT_EQ(New()->Get().DiscoveryTimeout, std::chrono::minutes(10));
  auto warn = logs.Find("Failed to parse environment variable as duration");
  ASSERT_TRUE(warn);
  EXPECT_EQ(logs::Find(*warn, "env_var")->str(), "QX_CLOUD_DISCOVERY_TIMEOUT");
}

TEST_F(ConfigTest, CloudTokenOfTheEnvironment) {
  CleanEnvironment::Set("QX_CLOUD_TOKEN", "qv_qxc_svc_refresh");
  EXPECT_EQ(New()->Get().CloudToken, "qv_qxc_svc_refresh");

  // A text that isn't accepted as a token: it must be dropped, and the warning may tell its length
  // only.
  CleanEnvironment::Set("QX_CLOUD_TOKEN", "secret-without-prefix");
  RecordedLogs logs;
  EXPECT_EQ(New()->Get().CloudToken, "");
  auto warn = logs.Find("Failed to parse environment variable as token, it will be ignored");
  ASSERT_TRUE(warn);
  EXPECT_EQ(logs::Find(*warn, "length")->uint64(), std::string("secret-without-prefix").size());
  // Looks through the attributes of all records, not just the warning's, so that no other message
  // gives the text away either.
  for (const auto& r : logs->Records())
    for (const auto& a : r.attrs) EXPECT_EQ(a.value.Text().find("secret-without-prefix"), std::string::npos);
}

// Every child the program starts (the browser, a terminal, its shell) gets
// its environment: the token leaves it once read, from the real environment
// or the .env file, and the configuration keeps it across reloads, the real
// environment's still winning.
TEST_F(ConfigTest, TheTokenLeavesTheEnvironmentOnceReadAndStaysInTheConfiguration) {
  struct Case {
    std::string name;
    const char* real;      // none: unset
    const char* env_file;  // the .env file's value; none: no line
    std::string want;
  } cases[] = {
      {"real environment", "qv_qxc_usr_real", nullptr, "qv_qxc_usr_real"},
      {".env file", nullptr, "qv_qxc_svc_file", "qv_qxc_svc_file"},
      {"both", "qv_qxc_usr_real", "qv_qxc_svc_file", "qv_qxc_usr_real"},
      {"ignored text", "no-prefix-secret", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so the line of the one before doesn't carry over; with no value the
    // file is left empty.
    WriteText(env_file(), c.env_file ? std::string("QX_CLOUD_TOKEN=") + c.env_file + "\n" : "");
    if (c.real) CleanEnvironment::Set("QX_CLOUD_TOKEN", c.real);
    else ::unsetenv("QX_CLOUD_TOKEN");
    auto cfg = New();
    EXPECT_EQ(cfg->Get().CloudToken, c.want);
    EXPECT_EQ(std::getenv("QX_CLOUD_TOKEN"), nullptr);
    // Runs a real child and reads what it inherited: getenv above speaks only for this process.
    auto [printed, err] = base::exec::Cmd{.Path = "/usr/bin/env"}.Output(base::Background());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(printed.find("QX_CLOUD_TOKEN"), std::string::npos) << printed;
    // Without this, an empty output would pass the check above while proving nothing.
    EXPECT_NE(printed.find("HOME="), std::string::npos) << "the rest of the environment goes on";

    // The variable is gone by now: the real token can come only from the copy the configuration
    // kept, and the file's from reading .env again.
    cfg->Reload();
    EXPECT_EQ(cfg->Get().CloudToken, c.want) << "after a reload";
    EXPECT_EQ(std::getenv("QX_CLOUD_TOKEN"), nullptr) << "after a reload";
  }
}

// A token or a duration set to nothing (`QX_CLOUD_TOKEN=`) is one not set:
// no warning that it failed to parse, and the lower layers' value stands.
TEST_F(ConfigTest, EmptyVariablesThatMustParseCountAsUnset) {
  // Gives the timeout a value below the environment, so that an empty variable resetting it would
  // show.
  WriteText(cloud_file(), "cloud.discovery.timeout = 10m\n");
  for (const char* name : {"QX_CLOUD_TOKEN", "QX_CLOUD_DISCOVERY_TIMEOUT"}) {
    SCOPED_TRACE(name);
    CleanEnvironment::Set(name, "");
    RecordedLogs logs;
    Settings s = New()->Get();
    EXPECT_EQ(s.CloudToken, "");
    EXPECT_EQ(s.DiscoveryTimeout, std::chrono::minutes(10));
    // Searches for the start shared by the warnings, so a token, a duration or a boolean that
    // failed to parse would be caught.
    for (const auto& r : logs->Records()) EXPECT_EQ(r.message.find("Failed to parse"), std::string::npos) << r.message;
    ::unsetenv(name);
  }
}

TEST_F(ConfigTest, EnvFileYieldsToTheRealEnvironment) {
  // The second line also covers the `export` prefix and single quotes, neither of which may end up
  // in the value.
  WriteText(env_file(), "QX_CLOUD_USE_WEBSOCKET=true\nexport QX_DESKTOP_DEFAULT_RUNTIME='embedded'\n");
  // The same variable in both places with opposite values: the file must not overwrite what is
  // already set.
  CleanEnvironment::Set("QX_CLOUD_USE_WEBSOCKET", "false");
  RecordedLogs logs;
  Settings s = New()->Get();
  EXPECT_FALSE(s.Tunnel);
  EXPECT_EQ(s.DefaultRuntime, "embedded");
  EXPECT_TRUE(logs.Has("Loaded env from file"));
}

TEST_F(ConfigTest, BrokenEnvFileIsLogged) {
  // The double quote is never closed, which makes the file unreadable as a whole.
  WriteText(env_file(), "QX_CLOUD_USE_WEBSOCKET=\"true\n");
  RecordedLogs logs;
  EXPECT_FALSE(New()->Get().Tunnel);
  auto err = logs.Find("Failed to load env from file");
  ASSERT_TRUE(err);
  EXPECT_EQ(logs::Find(*err, "path")->str(), env_file());
  // Tunnel is false by default as well, so this is what shows that the broken line set no
  // variable.
  EXPECT_EQ(std::getenv("QX_CLOUD_USE_WEBSOCKET"), nullptr);
}

}  // namespace
}  // namespace agent::config
