// ConfigFile's choice of credential store and the collection of all logins.
#include "engine/cli/config/configfile.h"
#include "engine/cli/config/credentials/file_store.h"
#include "engine/cli/config/credentials/native_store.h"
#include "base/liblog.h"

namespace engine::cli::config {
namespace {

std::string getConfiguredCredentialStore(const ConfigFile& c, const std::string& registryHost) {
  if (!registryHost.empty()) {
    // A helper named empty for a host means the file store for that host.
    if (auto it = c.CredentialHelpers.find(registryHost); it != c.CredentialHelpers.end()) return it->second;
  }
  return c.CredentialsStore;
}

}  // namespace

std::unique_ptr<credentials::Store> ConfigFile::GetCredentialsStore(const std::string& registryHost) {
  std::string helper = getConfiguredCredentialStore(*this, registryHost);
  if (!helper.empty()) return credentials::NewNativeStore(*this, helper);
  return credentials::NewFileStore(*this);
}

std::pair<types::AuthConfig, base::Error> ConfigFile::GetAuthConfig(const std::string& registryHost) {
  return GetCredentialsStore(registryHost)->Get(registryHost);
}

base::Result<credentials::AuthConfigs> ConfigFile::GetAllCredentials() {
  auto defaults = GetCredentialsStore("")->GetAll();
  if (!defaults) return defaults.error();
  credentials::AuthConfigs auths(defaults->begin(), defaults->end());
  // A registry's own helper wins over the default store.
  for (const auto& [host, helper] : CredentialHelpers) {
    auto [ac, err] = GetAuthConfig(host);
    if (err) {
      base::LibraryLog(base::LogLevel::Warn, "Failed to get credentials for registry: " + host, {{"error", err.Message()}});
      continue;
    }
    auths.insert_or_assign(host, std::move(ac));
  }
  return auths;
}

}  // namespace engine::cli::config
