// The process's one configuration object. Built once at start, it is filled
// in layers, each overriding the earlier ones key by key: built-in defaults,
// desktop defaults, the user properties file, "cloud.properties",
// "desktop.toml", the environment (after ".env"), the organization's
// settings, and last the limits of finalize. Any task may read it:
//
//   auto cfg = config::NewWithOpts({config::WithDesktopConfig()});
//   config::Settings s = cfg->Get();                 // a copy
//   if (cfg->TurboEnabled()) ...
//   token_source = token::OnToken(src, [cfg](auto& t) { cfg->OnToken(t); });
#pragma once

#include <atomic>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/pkg/config/properties.h"
#include "agent/pkg/config/settings.h"
#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/organization/organization.h"
#include "base/context.h"
#include "base/result.h"

namespace agent::state {
class Store;
}
namespace agent::organization {
class Client;
}

namespace agent::config {

class Config;

using Option = std::function<void(Config&)>;

// Desktop mode: the desktop defaults and "desktop.toml" apply.
Option WithDesktopConfig();
// The user's home folder (user properties file) and the configuration folder
// itself, in place of those the environment gives.
Option WithFolders(std::string home, std::string config_dir);
// The kernel release text the desktop defaults judge the embedded runtime by
// (default: the uname call).
Option WithKernelRelease(std::function<base::Result<std::string>()> release);

// A new configuration: file locations from the environment, then opts in
// order, then ".env" and Reload. Fails with "failed to resolve user home
// dir: ..." when the home folder cannot be determined and no option gave
// the folders.
[[nodiscard]] base::Result<std::shared_ptr<Config>> NewWithOpts(const std::vector<Option>& opts = {});

// $XDG_CONFIG_HOME (when set and not empty), else ~/.config, followed by
// "quorvane". Fails as NewWithOpts when there is no home folder.
[[nodiscard]] base::Result<std::string> ConfigDir();

// Whether this Linux machine can run the embedded runtime: a QEMU for its
// architecture and the guest image at DefaultEmbeddedImagePath. When it
// cannot, the reason is logged once, at info level.
bool DefaultEmbeddedRuntimeEnabled();
// Why it cannot, naming what to install or build; empty when it can.
std::string EmbeddedRuntimeUnavailableReason();
// The guest image that scripts/build-embedded-image.sh installs:
// $XDG_DATA_HOME (else ~/.local/share) + "/quorvane/embedded-runtime/guest.iso".
[[nodiscard]] base::Result<std::string> DefaultEmbeddedImagePath();
// The macOS gate, for a given kernel release: 20.1.0 or later. Failures
// are logged and give false.
bool DefaultEmbeddedRuntimeEnabledFor(const base::Result<std::string>& release);

// A value for Override; each key takes one type (see Override).
using OverrideValue = std::variant<std::string, uint64_t, bool, base::Duration, std::vector<std::string>>;

// Where the organization layer gets the organization's settings.
using OrganizationSettingsFunc = std::function<base::Result<organization::Settings>(const base::Context&)>;

using Migration = std::function<base::Error(Config&)>;
using Migrations = std::vector<Migration>;

class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Every setting, copied under the lock.
  Settings Get() const;
  // The options handed to the agent and its lease manager.
  AgentGlobalOptions AgentOptions() const;
  uint64_t MaxConcurrency() const;
  // The menu's turbo switch.
  void SetMaxConcurrency(uint64_t n);
  bool AllowTurboMode() const;
  // True when MaxConcurrency is greater than 1.
  bool TurboEnabled() const;
  bool ConnectEnabled() const;
  // The menu's flag that freezes container shutdown; shared, never replaced.
  const std::shared_ptr<std::atomic<bool>>& EnableFreeze() const { return freeze_; }

  // Re-applies every layer over the current settings.
  void Reload();
  // Stores the organization client and applies the organization layer now.
  void SetOrganizationClient(std::shared_ptr<const organization::Client> client);
  void SetOrganizationSettingsSource(OrganizationSettingsFunc source);
  // The token observer: a token without turbo mode limits the account to
  // one worker; service-account tokens and failures change nothing.
  void OnToken(const base::Result<oauth2::Token>& token);
  // Writes the fields of the keys present: cloud.token, cloud.endpoint,
  // cloud.discovery.endpoint, cloud.telemetry.endpoint,
  // cloud.ingest.{events,errors,usage}.endpoint (texts),
  // cloud.concurrency (uint64_t), cloud.terminate, cloud.tunnel,
  // cloud.logs.verbose, cloud.logs.trace (bools), cloud.idle.timeout
  // (Duration), cloud.private_registry.proxy.url (list of texts),
  // cloud.private_registry.proxy.allowed_image_name_globs (text). A value of
  // another type is ignored with a warning. finalize does not run.
  void Override(const std::map<std::string, OverrideValue>& values);
  // Read-only mode, never left: writes of the user properties file are
  // refused (or skipped by SaveAddr).
  void MarkAsReadOnly() { read_only_ = true; }
  bool IsReadOnly() const { return read_only_; }
  // The reset: deletes cloud.properties, rewrites the user properties file
  // without comments, and reloads.
  void Purge();

  const std::string& Dir() const { return dir_; }
  std::string ServicesDir() const;
  const std::string& CloudPropertiesLocation() const { return cloud_properties_; }
  const std::string& QXPropertiesLocation() const { return qx_properties_; }
  const std::string& DesktopTomlLocation() const { return desktop_toml_; }
  const std::string& EnvfileLocation() const { return envfile_; }
  bool IsDesktop() const { return is_desktop_; }

  // The user properties file. SaveAddr sets qx.host and velkor.host to
  // address (dropping velkor.client.strategy and cloud.leaseId) and returns
  // address with the writer's error; read-only mode writes nothing and
  // reports nothing. LoadAddr gives qx.host (else velkor.host) without a
  // "tcp://" prefix, or fails naming both keys and the file.
  std::pair<std::string, base::Error> SaveAddr(const std::string& address);
  // Removes qx.host and velkor.host while they hold address (another
  // instance's or the user's own are left); read-only mode writes nothing.
  [[nodiscard]] base::Error RemoveAddr(const std::string& address);
  [[nodiscard]] base::Result<std::string> LoadAddr() const;
  // (value, present) of quorvane.reuse.enable.
  std::pair<bool, bool> LoadReuseFlag() const;
  // Fails with "config is read-only" in read-only mode.
  [[nodiscard]] base::Error SaveReuseFlag(bool flag);
  // writeTo the user properties file, unless read-only ("failed to save the
  // config: configuration is read-only").
  [[nodiscard]] base::Error writeToQXPropsFile(const Properties& props);

  // Runs the migrations in order; a failure is logged and the next one runs.
  void Migrate(const Migrations& migrations);

 private:
  friend base::Result<std::shared_ptr<Config>> NewWithOpts(const std::vector<Option>& opts);
  friend Option WithDesktopConfig();
  friend Option WithFolders(std::string home, std::string config_dir);
  friend Option WithKernelRelease(std::function<base::Result<std::string>()> release);
  Config() = default;

  // What the layers write.
  struct Layered {
    Settings settings;
    bool connect_enabled = false;
  };

  void SetLocations(const std::string& home, const std::string& config_dir);
  void applyDefaults(Settings& s) const;
  void applyDesktopDefaults(Settings& s) const;
  void applyProperties(Layered& v) const;
  void applyDesktopTOML(Settings& s) const;
  void applyEnvironmentVariables(Settings& s) const;
  // Fills environment_token_; before the .env file is read.
  void takeEnvironmentToken();
  void applyOrganizationSettings(Settings& s, const OrganizationSettingsFunc& source) const;
  void finalize(Settings& s) const;

  // Guards the settings and the organization source.
  mutable std::mutex mu_;
  Settings settings_;
  bool connect_enabled_ = false;
  OrganizationSettingsFunc organization_;
  // Keeps whole Reloads from interleaving.
  std::mutex reload_mu_;

  std::shared_ptr<std::atomic<bool>> freeze_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> read_only_{false};
  bool is_desktop_ = false;
  std::string dir_;
  std::string cloud_properties_;
  std::string desktop_toml_;
  std::string qx_properties_;
  std::string envfile_;
  std::function<base::Result<std::string>()> kernel_release_;
  // QX_CLOUD_TOKEN as the real environment held it when the object was made
  // (none: unset). It is taken out of the environment then, so that no
  // child the program starts inherits it; reloads read it here. Fixed after
  // construction.
  std::optional<std::string> environment_token_;
};

// The release 1.4 and 1.4.5 migrations: the legacy folder's cloud settings
// into the configuration folder, then a token kept in a properties file into
// store. Fails with "user config dir (loading config): ..." when the system
// names no application-settings folder.
[[nodiscard]] base::Result<Migrations> WithMigration(std::shared_ptr<state::Store> store);
// As WithMigration, with the legacy folder given.
Migrations WithMigrationFrom(std::string legacy_dir, std::shared_ptr<state::Store> store);

// Rewrites the Velkor CLI's config.json of folder when its "auths" is null,
// so that it holds an empty auths object. A file that cannot be loaded is
// only logged; returns the save's error.
[[nodiscard]] base::Error HackVelkorConfig(const std::string& folder);
// HackVelkorConfig on the CLI configuration folder; failures are logged.
void HackDefaultVelkorConfig();

// Raises the soft open-files limit to the hard limit minus one (best
// effort, logged).
void AdjustUlimits();

struct OpenFilesLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};
// AdjustUlimits with the limit's get and set calls given.
void AdjustUlimitsWith(const std::function<base::Result<OpenFilesLimit>()>& get,
                       const std::function<base::Error(const OpenFilesLimit&)>& set);

}  // namespace agent::config
