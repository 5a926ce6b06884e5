// ConfigFile: the Velkor CLI's config.json in memory (registry logins, the
// credential-store choice, proxies, the current context, display formats
// and plug-in options). It is shared with the CLI, so whatever this system
// does not use is read and written back unchanged.
//
//   auto [cfg, err] = config::Load("");          // the CLI's folder
//   cfg->CurrentContext = "qxd";
//   if (auto err = cfg->Save()) ...              // never a half-written file
//   auto logins = cfg->GetAllCredentials();      // through the credential stores
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/json/record.h"
#include "base/result.h"
#include "engine/cli/config/credentials/store.h"
#include "engine/cli/config/types/authconfig.h"

namespace engine::cli::config {

// Proxy settings the CLI passes to containers of one engine host.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  std::string FTPProxy;
  std::string AllProxy;

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};
QV_JSON_RECORD(ProxyConfig, QV_FIELD(HTTPProxy, "httpProxy", OmitEmpty), QV_FIELD(HTTPSProxy, "httpsProxy", OmitEmpty),
               QV_FIELD(NoProxy, "noProxy", OmitEmpty), QV_FIELD(FTPProxy, "ftpProxy", OmitEmpty),
               QV_FIELD(AllProxy, "allProxy", OmitEmpty));

// Proxy variables by name; a variable may be present without a value.
using ProxyVars = std::map<std::string, std::optional<std::string>>;

class ConfigFile : public credentials::store {
 public:
  ConfigFile() = default;
  // A configuration for filename with empty (present) credentials, headers,
  // plug-ins and aliases; the other maps start absent.
  static std::unique_ptr<ConfigFile> New(std::string filename);

  // Logins by registry; absent when the file says "auths": null. Loaded
  // records hold Username and Password, never Auth.
  std::optional<credentials::AuthConfigs> AuthConfigs;
  std::map<std::string, std::string> HTTPHeaders;
  std::string PsFormat;
  std::string ImagesFormat;
  std::string NetworksFormat;
  std::string PluginsFormat;
  std::string VolumesFormat;
  std::string StatsFormat;
  std::string DetachKeys;
  // The default credential helper's name ("" for the file store).
  std::string CredentialsStore;
  // Credential helper names by registry host.
  std::map<std::string, std::string> CredentialHelpers;
  // Where the file was loaded from and is saved to (not in the file).
  std::string Filename;
  std::string ServiceInspectFormat;
  std::string ServicesFormat;
  std::string TasksFormat;
  std::string SecretFormat;
  std::string ConfigFormat;
  std::string NodesFormat;
  std::vector<std::string> PruneFilters;
  // By engine host, or "default".
  std::map<std::string, ProxyConfig> Proxies;
  std::string Experimental;
  // The selected context of the context store.
  std::string CurrentContext;
  std::vector<std::string> CLIPluginsExtraDirs;
  std::map<std::string, std::map<std::string, std::string>> Plugins;
  std::map<std::string, std::string> Aliases;
  std::map<std::string, std::string> Features;

  // Reads one JSON value from r into this configuration (keys matched
  // without regard to case, maps merged, null maps left absent) and expands
  // the stored logins. Empty input is no error. Fails with the decoder's
  // error or "Invalid auth configuration file" for a bad stored login.
  [[nodiscard]] base::Error LoadFromReader(base::Reader& r);
  // Writes the file's JSON text (tab-indented, logins as "auth") to w; drops
  // any "User-Agent" HTTP header from this configuration first.
  [[nodiscard]] base::Error SaveToWriter(base::Writer& w);
  // Writes Filename through a temporary file renamed over it, keeping the
  // old file's mode and owner. Fails with "Can't save config with empty
  // filename" or the failing step's error; the old file is then untouched.
  [[nodiscard]] base::Error Save() override;

  credentials::AuthConfigs& GetAuthConfigs() override;
  std::string GetFilename() const override { return Filename; }
  // True when a credential store, a helper or any login is configured.
  bool ContainsAuth() const;

  // The store serving registryHost: its helper in CredentialHelpers, else
  // CredentialsStore's helper, else the file store. It refers to this
  // configuration, which must outlive it.
  std::unique_ptr<credentials::Store> GetCredentialsStore(const std::string& registryHost);
  // The login for registryHost from its store (see credentials::Store::Get).
  [[nodiscard]] std::pair<types::AuthConfig, base::Error> GetAuthConfig(const std::string& registryHost);
  // Every login of the default store, with the per-registry helpers' logins
  // over them. A failing per-registry helper is logged and skipped; fails
  // only when the default store cannot list.
  [[nodiscard]] base::Result<credentials::AuthConfigs> GetAllCredentials();

  // The proxy variables for host (its entry in Proxies, else "default"):
  // HTTP_PROXY, HTTPS_PROXY, NO_PROXY, FTP_PROXY, ALL_PROXY and their
  // lower-case names, added to runOpts where it has no such key.
  ProxyVars ParseProxyConfig(const std::string& host, ProxyVars runOpts = {}) const;

  // A plug-in's option, if set.
  std::optional<std::string> PluginConfig(const std::string& plugin, const std::string& option) const;
  // Sets the option, or removes it when value is empty (and the plug-in's
  // entry once it has no options left).
  void SetPluginConfig(const std::string& plugin, const std::string& option, const std::string& value);
};
QV_JSON_RECORD(ConfigFile, QV_FIELD(AuthConfigs, "auths", EmptyNotNull),
               QV_FIELD(HTTPHeaders, "HttpHeaders", OmitEmpty | EmptyNotNull),
               QV_FIELD(PsFormat, "psFormat", OmitEmpty), QV_FIELD(ImagesFormat, "imagesFormat", OmitEmpty),
               QV_FIELD(NetworksFormat, "networksFormat", OmitEmpty),
               QV_FIELD(PluginsFormat, "pluginsFormat", OmitEmpty), QV_FIELD(VolumesFormat, "volumesFormat", OmitEmpty),
               QV_FIELD(StatsFormat, "statsFormat", OmitEmpty), QV_FIELD(DetachKeys, "detachKeys", OmitEmpty),
               QV_FIELD(CredentialsStore, "credsStore", OmitEmpty),
               QV_FIELD(CredentialHelpers, "credHelpers", OmitEmpty | EmptyNotNull),
               QV_FIELD(ServiceInspectFormat, "serviceInspectFormat", OmitEmpty),
               QV_FIELD(ServicesFormat, "servicesFormat", OmitEmpty), QV_FIELD(TasksFormat, "tasksFormat", OmitEmpty),
               QV_FIELD(SecretFormat, "secretFormat", OmitEmpty), QV_FIELD(ConfigFormat, "configFormat", OmitEmpty),
               QV_FIELD(NodesFormat, "nodesFormat", OmitEmpty),
               QV_FIELD(PruneFilters, "pruneFilters", OmitEmpty | EmptyNotNull),
               QV_FIELD(Proxies, "proxies", OmitEmpty | EmptyNotNull),
               QV_FIELD(Experimental, "experimental", OmitEmpty), QV_FIELD(CurrentContext, "currentContext", OmitEmpty),
               QV_FIELD(CLIPluginsExtraDirs, "cliPluginsExtraDirs", OmitEmpty | EmptyNotNull),
               QV_FIELD(Plugins, "plugins", OmitEmpty | EmptyNotNull),
               QV_FIELD(Aliases, "aliases", OmitEmpty | EmptyNotNull),
               QV_FIELD(Features, "features", OmitEmpty | EmptyNotNull));

namespace detail {
// The stored login's two halves; fails with "Invalid auth configuration
// file" or the Base64 decoder's error.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> decodeAuth(std::string_view authStr);
// "" when both halves are empty, else Base64 of "user:password".
std::string encodeAuth(const types::AuthConfig& authConfig);
}  // namespace detail

}  // namespace engine::cli::config
