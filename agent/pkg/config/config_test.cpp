/*
 * Checks the configuration object from outside: the tests write properties, TOML and environment
 * values, build a Config, and compare what its getters return. Table-driven tests mostly build a
 * fresh Config for each row, so that one row's settings do not leak into the next. Where log lines
 * matter, a RecordedLogs is created before the call that should log. PATH and the token settings
 * belong to the whole process, so the tests that change them put them back before their
 * expectations run.
 */
#include "agent/pkg/config/config.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/config/test_support.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/token/settings.h"
#include "base/fs.h"

namespace agent::config {
namespace {

using testing::CleanEnvironment;
using testing::ConfigTest;
using testing::ReadText;
using testing::RecordedLogs;
using testing::TempDir;
using testing::WriteText;

// Puts the profile into the token's extras under kProfileExtra, for OnToken to read through
// token::GetProfile. The subject and access token are placeholders that no test looks at.
oauth2::Token TokenWithProfile(std::string account_type, bool turbo) {
  token::WithProfile p;
  p.Sub = "sub";
  p.AccountType = std::move(account_type);
  p.Features.TurboMode = turbo;
  oauth2::Token t;
  t.AccessToken = "a";
  t.extras.emplace(token::kProfileExtra, p);
  return t;
}

// Builds both modes from the same environment, so that a difference between the two comes from the
// desktop layers.
TEST_F(ConfigTest, DefaultsOfEachMode) {
  auto plain = New(false);
  Settings s = plain->Get();
  EXPECT_TRUE(s.AllowTurboMode);
  EXPECT_EQ(s.MaxConcurrency, 1u);
  EXPECT_EQ(s.LogLevel, LogLevel("info"));
  EXPECT_EQ(s.IdleTimeout, std::chrono::minutes(5));
  EXPECT_EQ(s.DiscoveryTimeout, std::chrono::hours(1));
  EXPECT_FALSE(s.Tunnel);
  EXPECT_TRUE(s.BindMounts.Enabled);
  EXPECT_EQ(s.BindMounts.AllowList.size(), 5u);
  EXPECT_EQ(s.BindMounts.AllowList.front(), "/Users");
  EXPECT_EQ(s.BindMounts.AllowList.back(), "/var/folders");
  EXPECT_NE(s.DiscoveryEndpoint.find("https://"), std::string::npos);
  // The endpoint checks compare only the tail, which leaves the host free. The number is the
  // length of the expected text, 17 for "/datacenters.json", and must change with it. An endpoint
  // shorter than that would make the subtraction wrap and substr throw.
  EXPECT_EQ(s.DiscoveryEndpoint.substr(s.DiscoveryEndpoint.size() - 17), "/datacenters.json");
  EXPECT_EQ(s.TelemetryEndpoint.substr(s.TelemetryEndpoint.size() - 7), "/report");
  EXPECT_EQ(s.IngestVelkorEventsEndpoint.substr(s.IngestVelkorEventsEndpoint.size() - 20), "/usage/ingest/velkor");
  EXPECT_EQ(s.IngestErrorEventsEndpoint.substr(s.IngestErrorEventsEndpoint.size() - 20), "/usage/ingest/errors");
  EXPECT_EQ(s.IngestSystemUsageEndpoint.substr(s.IngestSystemUsageEndpoint.size() - 20), "/usage/ingest/system");
  // Desktop defaults hold only in desktop mode.
  EXPECT_EQ(s.QXCWorkflow.Key, "");
  EXPECT_FALSE(s.EmbeddedRuntime.Enabled);
  EXPECT_FALSE(s.EmbeddedRuntime.VPNSupportEnabled);
  EXPECT_FALSE(s.Auth.UseVelkorAuth);
  EXPECT_EQ(s.Update.Endpoints.Versions, "");

  auto desktop = New(true);
  Settings d = desktop->Get();
  EXPECT_EQ(d.QXCWorkflow.Key, "desktop");
  EXPECT_TRUE(d.EmbeddedRuntime.Enabled);
  EXPECT_TRUE(d.EmbeddedRuntime.VPNSupportEnabled);
  EXPECT_TRUE(d.Auth.UseVelkorAuth);
  EXPECT_EQ(d.Update.Endpoints.Versions.substr(d.Update.Endpoints.Versions.size() - 13), "/api/versions");
  EXPECT_FALSE(desktop->ConnectEnabled());
  EXPECT_FALSE(desktop->TurboEnabled());
}

// The cloud's addresses that the environment moved are the ones the
// program calls: the ingestion endpoints and the versions endpoint follow
// them, not the build's hosts.
TEST_F(ConfigTest, CloudEndpointsFollowTheCloudInForce) {
  // The token settings are shared by the whole process, so the original is saved here and put back
  // as soon as the Config is built. The expectations can run afterwards because d is a copy. The
  // two ports show which address each endpoint follows: 7001 for ingestion, 7002 for versions.
  const token::Settings saved = token::CurrentSettings();
  token::Settings moved = saved;
  moved.api_url = "http://127.0.0.1:7001";
  moved.web_url = "http://127.0.0.1:7002";
  token::SetSettings(moved);
  Settings d = New(true)->Get();
  token::SetSettings(saved);
  EXPECT_EQ(d.IngestVelkorEventsEndpoint, "http://127.0.0.1:7001/usage/ingest/velkor");
  EXPECT_EQ(d.IngestErrorEventsEndpoint, "http://127.0.0.1:7001/usage/ingest/errors");
  EXPECT_EQ(d.IngestSystemUsageEndpoint, "http://127.0.0.1:7001/usage/ingest/system");
  EXPECT_EQ(d.Update.Endpoints.Versions, "http://127.0.0.1:7002/api/versions");
}

TEST_F(ConfigTest, LocationsAndStartLog) {
  // Must exist before New, because the line it looks for is logged during construction.
  RecordedLogs logs;
  auto cfg = New();
  EXPECT_EQ(cfg->Dir(), config_dir());
  EXPECT_EQ(cfg->ServicesDir(), config_dir() + "/services");
  EXPECT_EQ(cfg->CloudPropertiesLocation(), cloud_file());
  EXPECT_EQ(cfg->QXPropertiesLocation(), user_file());
  auto init = logs.Find("Initializing config");
  // Stops the test here if the line is missing, since the checks below dereference init.
  ASSERT_TRUE(init);
  EXPECT_EQ(logs::Find(*init, "dir")->str(), config_dir());
  EXPECT_EQ(logs::Find(*init, "cloud")->str(), cloud_file());
  EXPECT_EQ(logs::Find(*init, "qx")->str(), user_file());
}

// Covers both branches of the base folder: a set variable replaces "~/.config", and an empty one
// behaves as if unset. ConfigDir takes no options, so the second expectation is built from HOME
// and not from the fixture's folders.
TEST_F(ConfigTest, ConfigDirFollowsTheEnvironment) {
  CleanEnvironment::Set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(ConfigDir().value(), "/xdg/quorvane");
  CleanEnvironment::Set("XDG_CONFIG_HOME", "");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(ConfigDir().value(), std::string(home) + "/.config/quorvane");
}

// The limit is 16 and works downwards only: 40 becomes 16, while 3 and even 0 pass unchanged.
// Values that are not unsigned numbers, "many" and "-2", leave the default of 1.
TEST_F(ConfigTest, ConcurrencyIsCappedNotRaised) {
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{"40", 16}, {"16", 16}, {"3", 3}, {"0", 0}, {"many", 1}, {"-2", 1}};
  for (const auto& c : cases) {
    WriteText(cloud_file(), std::string("cloud.concurrency = ") + c.value + "\n");
    EXPECT_EQ(New()->MaxConcurrency(), c.want) << c.value;
  }
}

// Each row starts from a concurrency of 4, so that a cut to 1 shows. A token without a profile is
// cut like one without turbo; a service account or a failed token leaves both values as they were.
TEST_F(ConfigTest, OnTokenFollowsTheProfile) {
  struct Case {
    const char* name;
    base::Result<oauth2::Token> token;
    uint64_t concurrency;
    bool turbo_allowed;
  } cases[] = {
      {"no turbo feature", TokenWithProfile("user", false), 1, false},
      {"turbo feature", TokenWithProfile("user", true), 4, true},
      {"service account", TokenWithProfile("service", false), 4, true},
      {"no profile", oauth2::Token{"a"}, 1, false},
      {"failure", base::Result<oauth2::Token>(base::New("no token")), 4, true},
  };
  WriteText(cloud_file(), "cloud.concurrency = 4\n");
  for (const auto& c : cases) {
    auto cfg = New();
    // Confirms that the file's value is in force before the token arrives; without it, a row
    // expecting 1 could pass on the default alone.
    ASSERT_EQ(cfg->MaxConcurrency(), 4u);
    cfg->OnToken(c.token);
    EXPECT_EQ(cfg->MaxConcurrency(), c.concurrency) << c.name;
    EXPECT_EQ(cfg->AllowTurboMode(), c.turbo_allowed) << c.name;
  }
}

// Three entries go in and two come out. "relative/path" is dropped with a warning; " /Users/me/ "
// loses its blanks and final slash; in "/a//b/../c/." the double slash collapses, "b/.." cancels
// out and the final "/." goes, leaving "/a/c". The five default entries are gone too, so the
// variable replaces the list and does not add to it.
TEST_F(ConfigTest, AllowListKeepsAbsoluteCleanedPaths) {
  CleanEnvironment::Set("QX_CLOUD_BIND_MOUNTS_ALLOW_LIST", "relative/path, /Users/me/ ,/a//b/../c/.");
  RecordedLogs logs;
  auto cfg = New();
  EXPECT_EQ(cfg->Get().BindMounts.AllowList, (std::vector<std::string>{"/Users/me", "/a/c"}));
  // Counts the warnings, so that a second one, for a path that should be accepted, fails the test.
  int warnings = 0;
  for (const auto& r : logs->Records()) {
    if (r.message != "Ignoring path in bind mounts allow list as it is not absolute") continue;
    ++warnings;
    EXPECT_EQ(logs::Find(r, "path")->str(), "relative/path");
  }
  EXPECT_EQ(warnings, 1);
}

// The same file is read in both modes. In desktop mode the file gives only the workflow's url, and
// the key "desktop" still comes from the desktop defaults, which shows that layers merge field by
// field.
TEST_F(ConfigTest, DesktopFileOnlyInDesktopMode) {
  WriteText(toml_file(), "default-runtime = \"embedded\"\n[workflow]\nurl = \"https://ci\"\n");
  Settings plain = New(false)->Get();
  EXPECT_EQ(plain.DefaultRuntime, "");
  EXPECT_EQ(plain.QXCWorkflow, QXCAttribute{});
  Settings desktop = New(true)->Get();
  EXPECT_EQ(desktop.DefaultRuntime, "embedded");
  EXPECT_EQ(desktop.QXCWorkflow, (QXCAttribute{"desktop", "https://ci"}));
}

TEST_F(ConfigTest, OrganizationSettingsAddToTheRegistries) {
  WriteText(cloud_file(),
            "cloud.private_registry.proxy.url = a\n"
            "cloud.private_registry.proxy.allowed_image_name_globs = x/*, y/*\n");
  auto cfg = New();
  organization::Settings org;
  org.RegistryProxy.Urls = "a, b";
  org.RegistryProxy.Globs = "z/*, y/*";
  RecordedLogs logs;
  // Setting the source applies the organization layer at once, so the result is read without a
  // Reload. Of "a, b" only "b" is new, and the list becomes a, b.
  cfg->SetOrganizationSettingsSource([org](const base::Context&) { return base::Result<organization::Settings>(org); });
  auto proxy = cfg->Get().PrivateImageProxyConfig;
  EXPECT_EQ(proxy.PrivateRegistryUrls, (std::vector<std::string>{"a", "b"}));
  // " y/*" is a piece of its own in the configured text: only the trimmed
  // organization pieces are compared with it.
  EXPECT_EQ(proxy.AllowedImageNameGlobs, "x/*, y/*,z/*,y/*");
  EXPECT_TRUE(logs.Has("Organization settings applied"));

  // Each Reload starts over from the files, then adds the organization's.
  cfg->Reload();
  EXPECT_EQ(cfg->Get().PrivateImageProxyConfig.PrivateRegistryUrls, (std::vector<std::string>{"a", "b"}));
}

// A failed fetch is logged and otherwise ignored: the registry list from cloud.properties stays as
// it was.
TEST_F(ConfigTest, FailedOrganizationFetchKeepsTheFiles) {
  WriteText(cloud_file(), "cloud.private_registry.proxy.url = a\n");
  auto cfg = New();
  RecordedLogs logs;
  cfg->SetOrganizationSettingsSource(
      [](const base::Context&) { return base::Result<organization::Settings>(base::New("settings: 401")); });
  EXPECT_TRUE(logs.Has("Failed to get organization settings"));
  EXPECT_EQ(cfg->Get().PrivateImageProxyConfig.PrivateRegistryUrls, (std::vector<std::string>{"a"}));
}

// The rows stand on both sides of the 20.1.0 limit: 20.0.9 is just below it, 20.1.0 exactly on it.
// A Linux-style release such as "6.1.0-18-amd64" also gives false. Where logged is null, the row
// makes no claim about the log.
TEST_F(ConfigTest, EmbeddedRuntimeByKernelRelease) {
  struct Case {
    const char* release;
    bool enabled;
    const char* logged;
  } cases[] = {
      {"19.6.0", false, nullptr},
      {"20.1.0", true, nullptr},
      {"23.4.0", true, nullptr},
      {"20.0.9", false, nullptr},
      {"6.1.0-18-amd64", false, nullptr},
      {"not a version", false, "Failed to parse macOS version"},
  };
  for (const auto& c : cases) {
    RecordedLogs logs;
    EXPECT_EQ(New(true, c.release)->Get().EmbeddedRuntime.Enabled, c.enabled) << c.release;
    if (c.logged) {
      auto r = logs.Find(c.logged);
      ASSERT_TRUE(r) << c.release;
      EXPECT_EQ(r->level, logs::Level::Error);
      EXPECT_EQ(logs::Find(*r, "release")->str(), c.release);
    }
  }
  RecordedLogs logs;
  // An error in place of a release text gives false as well, with a log line of its own.
  EXPECT_FALSE(DefaultEmbeddedRuntimeEnabledFor(base::Result<std::string>(base::New("no uname"))));
  EXPECT_TRUE(logs.Has("Failed to get uname for macOS version"));
}

// On Linux the runtime is there when its parts are: a QEMU on PATH and the
// built guest image; desktop.toml's "enabled" has the last word.
TEST_F(ConfigTest, EmbeddedRuntimeOnLinuxNeedsQEMUAndTheBuiltImage) {
  TempDir empty;  // a PATH without QEMU
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  CleanEnvironment::Set("XDG_DATA_HOME", (tmp_ / "data").c_str());
  const std::string image = tmp_ / "data/quorvane/embedded-runtime/guest.iso";
  // Rows with qemu true use the machine's own PATH, so they need QEMU installed there, and the "no
  // QEMU" text expects an x86_64 machine. The last row shows that the flag and the reason are
  // separate: the TOML file turns the runtime on while the reason still names the missing image.
  struct Case {
    const char* name;
    bool qemu, image;
    const char* toml;  // [embedded-runtime] body
    bool enabled;
    const char* reason;  // in EmbeddedRuntimeUnavailableReason
  } cases[] = {
      {"both there", true, true, "", true, ""},
      {"no image", true, false, "", false, "build it with scripts/build-embedded-image.sh"},
      {"no QEMU", false, true, "", false, "qemu-system-x86_64 is not installed"},
      {"turned off", true, true, "enabled = false\n", false, ""},
      {"turned on without the image", true, false, "enabled = true\n", true, "scripts/build-embedded-image.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one image path, so each must create or remove the file and not rely on the row
    // before.
    if (c.image) {
      WriteText(image, "iso");
    } else {
      (void)base::fs::Remove(image);
    }
    WriteText(toml_file(), std::string("[embedded-runtime]\n") + c.toml);
    ::setenv("PATH", c.qemu ? path.c_str() : empty.path().c_str(), 1);
    // Calls NewWithOpts directly, without WithKernelRelease, so that the machine's QEMU and image
    // decide the default. WithFolders still points it at the fixture's files.
    auto cfg = NewWithOpts({WithFolders(home(), config_dir()), WithDesktopConfig()});
    // Read while the row's PATH is still set, because the answer depends on it. PATH is put back
    // before the ASSERT below, which leaves the test on failure.
    std::string reason = EmbeddedRuntimeUnavailableReason();
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ((*cfg)->Get().EmbeddedRuntime.Enabled, c.enabled);
    // An expected text must appear somewhere in the reason. An empty one requires an empty reason,
    // except in the "turned off" row, where the reason is not checked.
    if (*c.reason) {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    } else if (c.enabled || std::string(c.toml).empty()) {
      EXPECT_EQ(reason, "");
    }
  }
}

TEST_F(ConfigTest, OverrideWritesTypedValues) {
  auto cfg = New();
  RecordedLogs logs;
  // The explicit types matter: OverrideAs accepts only the exact variant alternative for a key, so
  // the text "yes" for "cloud.tunnel" is refused and not converted.
  cfg->Override({
      {"cloud.token", std::string("qv_qxc_usr_x")},
      {"cloud.endpoint", std::string("https://lease")},
      {"cloud.telemetry.endpoint", std::string("https://t")},
      {"cloud.concurrency", uint64_t{40}},
      {"cloud.terminate", true},
      {"cloud.idle.timeout", base::Duration(std::chrono::seconds(90))},
      {"cloud.logs.trace", true},
      {"cloud.private_registry.proxy.url", std::vector<std::string>{"r1", "r2"}},
      {"cloud.tunnel", std::string("yes")},  // of the wrong type: ignored
  });
  Settings s = cfg->Get();
  EXPECT_EQ(s.CloudToken, "qv_qxc_usr_x");
  EXPECT_EQ(s.Endpoint, "https://lease");
  EXPECT_EQ(s.TelemetryEndpoint, "https://t");
  EXPECT_EQ(s.MaxConcurrency, 40u);  // no finalize
  EXPECT_TRUE(s.TerminateRemoteWorkers);
  EXPECT_EQ(s.IdleTimeout, std::chrono::seconds(90));
  EXPECT_EQ(s.LogLevel, LogLevel("trace"));
  EXPECT_EQ(s.PrivateImageProxyConfig.PrivateRegistryUrls, (std::vector<std::string>{"r1", "r2"}));
  // Still the default, because the refused value never reached the field.
  EXPECT_FALSE(s.Tunnel);
  EXPECT_TRUE(logs.Has("Ignoring configuration override of the wrong type"));
}

// Shows the two fates of a value on Reload. The image address came from a variable that is unset
// again, yet it survives, because Reload starts from the current settings. The overridden
// concurrency of 8 falls back to 1, because the defaults layer writes that field.
TEST_F(ConfigTest, ReloadKeepsFieldsNoLayerWrites) {
  CleanEnvironment::Set("QX_DESKTOP_EMBEDDED_RUNTIME_VM_IMAGE", "https://img");
  auto cfg = New();
  // Copies the shared pointer, so that the later comparison proves Reload kept the same flag
  // object and holders of it still see changes.
  auto freeze = cfg->EnableFreeze();
  freeze->store(true);
  ::unsetenv("QX_DESKTOP_EMBEDDED_RUNTIME_VM_IMAGE");
  cfg->Override({{"cloud.concurrency", uint64_t{8}}});
  cfg->Reload();
  Settings s = cfg->Get();
  EXPECT_EQ(s.EmbeddedRuntime.VMImageURI, "https://img");  // no layer touched it
  EXPECT_EQ(s.MaxConcurrency, 1u);                         // the defaults did
  EXPECT_EQ(cfg->EnableFreeze(), freeze);
  EXPECT_TRUE(cfg->EnableFreeze()->load());
}

// The user file loses its comment and blank line but keeps its entries in order, while
// cloud.properties goes altogether. The final check shows that Purge also reloads: with the file
// gone, the concurrency drops from 4 to the default 1.
TEST_F(ConfigTest, PurgeResetsTheFiles) {
  WriteText(cloud_file(), "cloud.concurrency = 4\n");
  WriteText(user_file(), "# who wrote this\nqx.host = tcp://h:1\n\nquorvane.reuse.enable = true\n");
  auto cfg = New();
  ASSERT_EQ(cfg->MaxConcurrency(), 4u);
  cfg->Purge();
  EXPECT_FALSE(testing::Exists(cloud_file()));
  EXPECT_EQ(ReadText(user_file()), "qx.host = tcp://h:1\nquorvane.reuse.enable = true\n");
  EXPECT_EQ(cfg->MaxConcurrency(), 1u);
}

// The unclosed "${" makes the strict read fail, so nothing is written and the file stays byte for
// byte the same. Building the Config over such a file still succeeds.
TEST_F(ConfigTest, PurgeLeavesARejectedUserFile) {
  const std::string rejected = "qx.host = ${unterminated\n";
  WriteText(user_file(), rejected);
  auto cfg = New();
  RecordedLogs logs;
  cfg->Purge();
  EXPECT_EQ(ReadText(user_file()), rejected);
  EXPECT_TRUE(logs.Has("Cannot reset user properties file"));
}

// The surviving "# note" line is the proof: a rewrite would have dropped it.
TEST_F(ConfigTest, ReadOnlyPurgeKeepsTheUserFile) {
  WriteText(user_file(), "# note\nqx.host = h\n");
  auto cfg = New();
  cfg->MarkAsReadOnly();
  cfg->Purge();
  EXPECT_EQ(ReadText(user_file()), "# note\nqx.host = h\n");
}

// One thread reads while the test's own thread sets, cuts and, in five of the 50 rounds, reloads.
// The values written are 1 and 4, so a reading above 16 would mean a broken copy or an uncapped
// one.
TEST_F(ConfigTest, ConcurrentReadersAndWriters) {
  auto cfg = New();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      Settings s = cfg->Get();
      EXPECT_LE(s.MaxConcurrency, 16u);
    }
  });
  for (int i = 0; i < 50; ++i) {
    cfg->SetMaxConcurrency(i % 2 ? 4 : 1);
    cfg->OnToken(TokenWithProfile("user", false));
    if (i % 10 == 0) cfg->Reload();
  }
  // Must be set before join, or the reader would loop forever.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace agent::config
