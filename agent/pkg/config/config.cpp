/*
 * Resolves where the configuration files lie, runs the layers over a private copy of the settings,
 * and swaps the result in under a lock. NewWithOpts fixes locations and options first, then calls
 * Reload, which Purge also uses. reload_mu_ is held for a whole layering run, mu_ just for short
 * copies in and out, so readers do not wait for files or the network; where both are needed,
 * reload_mu_ is taken first. OnToken, Override and SetMaxConcurrency write to the live settings,
 * and a later Reload replaces their values wherever a layer sets the same field.
 */
#include "agent/pkg/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/pkg/config/envfile.h"
#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/organization/client.h"
#include "agent/pkg/state/files.h"
#include "agent/pkg/token/profile.h"

namespace agent::config {

namespace {

base::Result<std::string> HomeDir() {
  auto home = defaults::UserHomeDir();
  if (!home) return base::Wrap(home.error(), "failed to resolve user home dir");
  return home;
}

// An empty XDG_CONFIG_HOME counts as unset. With home "/home/u" the result is
// "/home/u/.config/quorvane"; with the variable at "/xdg" it is "/xdg/quorvane" and home plays no
// part.
std::string ConfigDirFor(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = (xdg && *xdg) ? std::string(xdg) : state::Join(home, ".config");
  return state::Join(base, "quorvane");
}

}  // namespace

// Resolves the home folder first, so it fails without one even when XDG_CONFIG_HOME is set.
base::Result<std::string> ConfigDir() {
  auto home = HomeDir();
  if (!home) return home.error();
  return ConfigDirFor(*home);
}

Option WithDesktopConfig() {
  return [](Config& c) { c.is_desktop_ = true; };
}

Option WithFolders(std::string home, std::string config_dir) {
  return [home = std::move(home), config_dir = std::move(config_dir)](Config& c) { c.SetLocations(home, config_dir); };
}

Option WithKernelRelease(std::function<base::Result<std::string>()> release) {
  return [release = std::move(release)](Config& c) { c.kernel_release_ = release; };
}

// Only the user properties file lies in home itself; the other paths hang off config_dir. Calling
// it again replaces the whole set, which is how WithFolders overrides the environment.
void Config::SetLocations(const std::string& home, const std::string& config_dir) {
  dir_ = config_dir;
  cloud_properties_ = state::Join(dir_, "cloud.properties");
  desktop_toml_ = state::Join(dir_, "desktop.toml");
  envfile_ = state::Join(dir_, ".env");
  qx_properties_ = state::Join(home, ".quorvane.properties");
}

base::Result<std::shared_ptr<Config>> NewWithOpts(const std::vector<Option>& opts) {
  // The constructor is private, so std::make_shared cannot reach it; this friend function can.
  std::shared_ptr<Config> c(new Config());
  // Folders given by an option need no home folder.
  auto home = HomeDir();
  // A failed home lookup is held back here, because an option may still supply the folders. The
  // environment's locations go in first so that WithFolders can replace them.
  if (home) c->SetLocations(*home, ConfigDirFor(*home));
  for (const auto& opt : opts) opt(*c);
  if (c->dir_.empty()) return home.error();
  logs::Logger().Info("Initializing config", "dir", c->dir_, "cloud", c->cloud_properties_, "qx", c->qx_properties_);
  // Must come before sourceEnvfile, or a token from ".env" would pass for one the real environment
  // held.
  c->takeEnvironmentToken();
  sourceEnvfile(c->envfile_);
  c->Reload();
  return c;
}

Settings Config::Get() const {
  std::lock_guard lk(mu_);
  return settings_;
}

// The returned options are built from settings_ before lk is released, so they form one consistent
// snapshot.
AgentGlobalOptions Config::AgentOptions() const {
  std::lock_guard lk(mu_);
  return settings_;
}

uint64_t Config::MaxConcurrency() const {
  std::lock_guard lk(mu_);
  return settings_.MaxConcurrency;
}

void Config::SetMaxConcurrency(uint64_t n) {
  std::lock_guard lk(mu_);
  settings_.MaxConcurrency = n;
}

bool Config::AllowTurboMode() const {
  std::lock_guard lk(mu_);
  return settings_.AllowTurboMode;
}

// Takes no lock itself: MaxConcurrency locks mu_, and a std::mutex must not be locked twice by one
// thread. Both 0 and 1 give false.
bool Config::TurboEnabled() const { return MaxConcurrency() > 1; }

bool Config::ConnectEnabled() const {
  std::lock_guard lk(mu_);
  return connect_enabled_;
}

std::string Config::ServicesDir() const { return state::Join(dir_, "services"); }

// Must not be called with mu_ held. Since it starts from the current settings, a field that no
// layer writes keeps its value across reloads.
void Config::Reload() {
  std::lock_guard reload(reload_mu_);
  Layered v;
  OrganizationSettingsFunc organization;
  {
    std::lock_guard lk(mu_);
    v.settings = settings_;
    v.connect_enabled = connect_enabled_;
    organization = organization_;
  }
  // The layers read files and the network: they work on a copy, which
  // replaces the settings at the end.
  applyDefaults(v.settings);
  if (is_desktop_) applyDesktopDefaults(v.settings);
  applyProperties(v);
  if (is_desktop_) applyDesktopTOML(v.settings);
  applyEnvironmentVariables(v.settings);
  applyOrganizationSettings(v.settings, organization);
  finalize(v.settings);
  std::lock_guard lk(mu_);
  settings_ = std::move(v.settings);
  connect_enabled_ = v.connect_enabled;
}

// A null client clears the source. Otherwise the stored function shares ownership of the client
// and keeps it alive for later reloads.
void Config::SetOrganizationClient(std::shared_ptr<const organization::Client> client) {
  if (!client) {
    SetOrganizationSettingsSource(nullptr);
    return;
  }
  SetOrganizationSettingsSource([client](const base::Context& ctx) { return client->GetSettings(ctx); });
}

void Config::SetOrganizationSettingsSource(OrganizationSettingsFunc source) {
  // Held through the fetch, so that no Reload can publish between the snapshot and the write-back
  // below.
  std::lock_guard reload(reload_mu_);
  Settings s;
  {
    std::lock_guard lk(mu_);
    organization_ = source;
    s = settings_;
  }
  applyOrganizationSettings(s, source);
  std::lock_guard lk(mu_);
  // Writes back this one field, so a change that OnToken or SetMaxConcurrency makes during the
  // fetch is not undone.
  settings_.PrivateImageProxyConfig = s.PrivateImageProxyConfig;
}

// A token without a profile is treated like one without turbo mode. Turbo mode only lifts the
// restriction: a concurrency of 4 stays 4, but one already cut to 1 stays 1 until something sets
// it again.
void Config::OnToken(const base::Result<oauth2::Token>& token) {
  if (!token.ok()) return;
  auto [profile, has_profile] = token::GetProfile(*token);
  // Service accounts keep the configured concurrency.
  if (has_profile && profile.AccountType == "service") return;
  std::lock_guard lk(mu_);
  if (has_profile && profile.Features.TurboMode) {
    settings_.AllowTurboMode = true;
    return;
  }
  settings_.MaxConcurrency = 1;
  settings_.AllowTurboMode = false;
}

namespace {

// Returns a pointer into values, valid while the map is unchanged, or null. An absent key is
// silent; a wrong type is logged.
template <typename T>
const T* OverrideAs(const std::map<std::string, OverrideValue>& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return nullptr;
  if (const T* v = std::get_if<T>(&it->second)) return v;
  logs::Logger().Warn("Ignoring configuration override of the wrong type", "key", key);
  return nullptr;
}

}  // namespace

void Config::Override(const std::map<std::string, OverrideValue>& values) {
  std::lock_guard lk(mu_);
  Settings& s = settings_;
  if (auto* v = OverrideAs<std::string>(values, "cloud.token")) s.CloudToken = *v;
  if (auto* v = OverrideAs<std::string>(values, "cloud.endpoint")) s.Endpoint = *v;
  if (auto* v = OverrideAs<std::string>(values, "cloud.discovery.endpoint")) s.DiscoveryEndpoint = *v;
  if (auto* v = OverrideAs<std::string>(values, "cloud.telemetry.endpoint")) s.TelemetryEndpoint = *v;
  if (auto* v = OverrideAs<std::string>(values, "cloud.ingest.events.endpoint")) s.IngestVelkorEventsEndpoint = *v;
  if (auto* v = OverrideAs<std::string>(values, "cloud.ingest.errors.endpoint")) s.IngestErrorEventsEndpoint = *v;
  if (auto* v = OverrideAs<std::string>(values, "cloud.ingest.usage.endpoint")) s.IngestSystemUsageEndpoint = *v;
  if (auto* v = OverrideAs<uint64_t>(values, "cloud.concurrency")) s.MaxConcurrency = *v;
  if (auto* v = OverrideAs<bool>(values, "cloud.terminate")) s.TerminateRemoteWorkers = *v;
  if (auto* v = OverrideAs<base::Duration>(values, "cloud.idle.timeout")) s.IdleTimeout = *v;
  if (auto* v = OverrideAs<bool>(values, "cloud.tunnel")) s.Tunnel = *v;
  // False leaves the level alone. Trace is handled after verbose, so it wins when both are true.
  if (auto* v = OverrideAs<bool>(values, "cloud.logs.verbose"); v && *v) s.LogLevel = "debug";
  if (auto* v = OverrideAs<bool>(values, "cloud.logs.trace"); v && *v) s.LogLevel = "trace";
  if (auto* v = OverrideAs<std::vector<std::string>>(values, "cloud.private_registry.proxy.url")) {
    s.PrivateImageProxyConfig.PrivateRegistryUrls = *v;
  }
  if (auto* v = OverrideAs<std::string>(values, "cloud.private_registry.proxy.allowed_image_name_globs")) {
    s.PrivateImageProxyConfig.AllowedImageNameGlobs = *v;
  }
}

void Config::Purge() {
  auto log = logs::Logger();
  // ENOENT means there is nothing to reset, so it is not logged.
  if (::unlink(cloud_properties_.c_str()) != 0 && errno != ENOENT) {
    log.Info("Cannot reset config", "reason", state::MakePathError("remove", cloud_properties_, errno));
  }
  struct stat st {};
  if (::lstat(qx_properties_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A reset never writes through a link into a file that is not ours.
    log.Info("Cannot reset user properties file", "reason", "a symbolic link", "path", qx_properties_);
  } else if (::access(qx_properties_.c_str(), F_OK) == 0) {
    // Read strictly: a file the reader rejects is kept as it is rather than
    // replaced by an empty one.
    auto props = readProperties({qx_properties_});
    // The writer also enforces read-only mode; its refusal arrives here as an error and is logged.
    base::Error err = props ? writeToQXPropsFile(*props) : props.error();
    if (err) log.Warn("Cannot reset user properties file", "reason", err, "path", qx_properties_);
  }
  Reload();
}

// No lock is held here, so a migration may call the locking methods.
void Config::Migrate(const Migrations& migrations) {
  for (const auto& m : migrations) {
    if (auto err = m(*this)) logs::Logger().Info("Failed to apply config migration", "err", err);
  }
}

}  // namespace agent::config
