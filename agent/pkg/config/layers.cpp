// The layers that need no file: the built-in and desktop defaults, the
// organization's settings and the final limits.
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/config/semver.h"
#include "agent/pkg/config/text.h"
#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/settings.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url/path.h"

#ifndef QV_CLOUD_DISCOVERY_URL
#define QV_CLOUD_DISCOVERY_URL "https://discovery.quorvane.cloud"
#endif

namespace agent::config {

namespace {

// finalize lowers larger values to this: 20 becomes 16, while 16 and below stay as they are.
constexpr uint64_t kMaxConcurrency = 16;

// The fourth default bind-mount folder, fixed when the process starts.
const std::string kTempDir = [] {
  // An empty TMPDIR counts as unset.
  const char* t = std::getenv("TMPDIR");
  return std::string((t && *t) ? t : "/tmp");
}();

std::string ZoneListURL() { return std::string(QV_CLOUD_DISCOVERY_URL) + "/datacenters.json"; }

// ZoneListURL ends in "datacenters.json", so rfind cannot miss, and it picks the last occurrence
// even if the base address held the same text. Only that final part becomes "report". If the file
// name in ZoneListURL changes, it must change here too.
std::string TelemetryURL() {
  std::string url = ZoneListURL();
  url.replace(url.rfind("datacenters.json"), std::strlen("datacenters.json"), "report");
  return url;
}

std::vector<std::string> DefaultAllowList() { return {"/Users", "/Volumes", "/private", kTempDir, "/var/folders"}; }

base::Result<std::string> Uname() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::Errorf("uname: {}", std::strerror(errno));
  return std::string(u.release);
}

}  // namespace

// Takes the result of the release lookup, error included, so callers need no check of their own. A
// failed lookup or an unreadable version is logged and leaves the runtime off.
bool DefaultEmbeddedRuntimeEnabledFor(const base::Result<std::string>& release) {
  auto log = logs::Logger();
  if (!release) {
    log.Error("Failed to get uname for macOS version", "err", release.error());
    return false;
  }
  auto v = ParseSemver(*release);
  if (!v) {
    log.Error("Failed to parse macOS version", "release", *release, "err", v.error());
    return false;
  }
  // The gate is 20.1.0 inclusive: "20.0.9" gives false, "20.1.0" and "21.0.0" give true.
  return CompareSemver(*v, Semver{20, 1, 0, ""}) >= 0;
}

// An empty XDG_DATA_HOME counts as unset. The path is only put together, not checked: a home of
// /home/u gives /home/u/.local/share/quorvane/embedded-runtime/guest.iso. The home folder is
// looked up only when the variable gives nothing, so that lookup cannot fail a set-up that names
// its data folder.
base::Result<std::string> DefaultEmbeddedImagePath() {
  std::string data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    data = x;
  } else {
    auto home = defaults::UserHomeDir();
    if (!home) return base::Wrap(home.error(), "failed to resolve user home dir");
    data = base::fs::JoinPath(*home, ".local/share");
  }
  return base::fs::JoinPath(data, "quorvane/embedded-runtime/guest.iso");
}

// An empty text means the runtime can be used. The checks stop at the first obstacle, so a host
// without QEMU and without the image hears only about QEMU.
std::string EmbeddedRuntimeUnavailableReason() {
#if !defined(__x86_64__)
  // The VM binding drives an x86-64 QEMU only.
  return "the embedded runtime runs on x86-64 hosts only";
#else
  if (!base::exec::LookPath("qemu-system-x86_64")) return "qemu-system-x86_64 is not installed (package qemu-system-x86)";
  auto image = DefaultEmbeddedImagePath();
  if (!image) return fmt::format("no guest image: {}", image.error().Message());
  if (!base::fs::Stat(*image))
    return fmt::format("no guest image at {}: build it with scripts/build-embedded-image.sh", *image);
  return "";
#endif
}

// The parts are looked up again on each call, so the answer turns true once QEMU and the image are
// in place, without a restart. Only the message is limited to one; a different reason found later
// is not logged.
bool DefaultEmbeddedRuntimeEnabled() {
  std::string why = EmbeddedRuntimeUnavailableReason();
  if (!why.empty()) {
    // Settings are read again at every change: said once.
    static std::once_flag told;
    std::call_once(told, [&] { logs::Logger().Info("The embedded runtime is not available", "reason", why); });
  }
  return why.empty();
}

// Assigns its fields outright instead of filling gaps, so it has to run before the layers that add
// to them; run later, it would wipe the token, the endpoint and the image proxy settings.
void Config::applyDefaults(Settings& s) const {
  // The cloud in force, which the environment may have moved (a staging
  // cloud, a test's loopback peers), not the build's.
  const token::Settings cloud = token::CurrentSettings();
  s.AllowTurboMode = true;
  s.DiscoveryEndpoint = ZoneListURL();
  s.IngestVelkorEventsEndpoint = cloud.api_url + "/usage/ingest/velkor";
  s.IngestErrorEventsEndpoint = cloud.api_url + "/usage/ingest/errors";
  s.IngestSystemUsageEndpoint = cloud.api_url + "/usage/ingest/system";
  s.TelemetryEndpoint = TelemetryURL();
  s.DiscoveryTimeout = std::chrono::hours(1);
  s.IdleTimeout = std::chrono::minutes(5);
  s.MaxConcurrency = 1;
  s.LogLevel = "info";
  s.Tunnel = false;
  s.TerminateRemoteWorkers = false;
  s.EmbeddedRuntime.Enabled = false;
  s.CloudToken.clear();
  s.DefaultRuntime.clear();
  s.Endpoint.clear();
  s.PrivateImageProxyConfig = PrivateImageProxyConfig{};
  s.BindMounts.Enabled = true;
  s.BindMounts.AllowList = DefaultAllowList();
}

// Has to follow applyDefaults, which sets EmbeddedRuntime.Enabled to false and would undo the
// choice made here.
void Config::applyDesktopDefaults(Settings& s) const {
  s.QXCWorkflow.Key = "desktop";
  // On Linux the runtime's own parts decide; a given kernel release stands
  // for the macOS gate.
  s.EmbeddedRuntime.Enabled =
      kernel_release_ ? DefaultEmbeddedRuntimeEnabledFor(kernel_release_()) : DefaultEmbeddedRuntimeEnabled();
  s.EmbeddedRuntime.VPNSupportEnabled = true;
  s.Update = ClientUpdateConfig{"", ClientUpdateEndpointsConfig{token::CurrentSettings().web_url + "/api/versions", ""}};
  s.Auth.UseVelkorAuth = true;
}

// Only adds to the proxy settings already in s and removes nothing. Without a source, or when it
// fails, s stays as it was; a failure is a warning, so settings still load when the organization's
// cannot be fetched.
void Config::applyOrganizationSettings(Settings& s, const OrganizationSettingsFunc& source) const {
  if (!source) return;
  auto log = logs::Logger();
  auto settings = source(base::Background());
  if (!settings) {
    log.Warn("Failed to get organization settings", "err", settings.error());
    return;
  }
  auto& proxy = s.PrivateImageProxyConfig;
  for (const auto& url : settings->PrivateRegistryURLs()) {
    if (std::find(proxy.PrivateRegistryUrls.begin(), proxy.PrivateRegistryUrls.end(), url) ==
        proxy.PrivateRegistryUrls.end()) {
      proxy.PrivateRegistryUrls.push_back(url);
    }
  }
  std::string globs = settings->PrivateRegistryGlobs();
  if (!globs.empty()) {
    for (const auto& piece : Split(globs, ',')) {
      std::string glob(base::TrimSpace(piece));
      // Split again for each piece because the text grows in this loop, which also catches repeats
      // within the organization's own list: "a,b" joined with "b, c,c" gives "a,b,c".
      auto current = Split(proxy.AllowedImageNameGlobs, ',');
      if (std::find(current.begin(), current.end(), glob) != current.end()) continue;
      if (!proxy.AllowedImageNameGlobs.empty()) proxy.AllowedImageNameGlobs += ",";
      proxy.AllowedImageNameGlobs += glob;
    }
  }
  log.Trace("Organization settings applied", "private_registry_urls", JoinTexts(proxy.PrivateRegistryUrls, ","),
            "private_registry_globs", proxy.AllowedImageNameGlobs);
}

// Belongs after all other layers, since a layer applied later could bring back a higher
// concurrency or a relative path.
void Config::finalize(Settings& s) const {
  if (s.MaxConcurrency > kMaxConcurrency) s.MaxConcurrency = kMaxConcurrency;
  std::vector<std::string> allowed;
  for (const auto& path : s.BindMounts.AllowList) {
    // The emptiness test comes first because front() on an empty string is undefined. Entries such
    // as "" or "~/src" are dropped with a warning, and the rest of the list is kept.
    if (!path.empty() && path.front() == '/') {
      allowed.push_back(base::url::CleanPath(path));
      continue;
    }
    logs::Logger().Warn("Ignoring path in bind mounts allow list as it is not absolute", "path", path);
  }
  s.BindMounts.AllowList = std::move(allowed);
}

}  // namespace agent::config
