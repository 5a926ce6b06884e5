/*
 * Serves logins straight from the map that file.GetAuthConfigs() returns by reference, so an edit
 * changes the configuration in memory and file.Save() makes it lasting. Erase and Store_ edit
 * first and save after, and skip both when nothing would change. One process-wide flag, shared by
 * all file stores, limits the unencrypted-password warning.
 */
#include "engine/cli/config/credentials/file_store.h"

#include <atomic>
#include <cstdio>

#include <fmt/core.h>

#include "engine/cli/config/credentials/hostname.h"

namespace engine::cli::config::credentials {
namespace {

std::atomic<bool> alreadyPrinted{false};

void WarnUnencrypted(const std::string& filename) {
  std::string text = fmt::format(
      "\nWARNING! Your credentials are stored unencrypted in '{}'.\n"
      "Configure a credential helper to remove this warning. See\n"
      "{}\n\n",
      filename, kCredentialStoreDocs);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

base::Error fileStore::Erase(const std::string& serverAddress) {
  auto& auths = file.GetAuthConfigs();
  auto it = auths.find(serverAddress);
  if (it == auths.end()) return base::Error();
  auths.erase(it);
  return file.Save();
}

std::pair<types::AuthConfig, base::Error> fileStore::Get(const std::string& serverAddress) {
  const auto& auths = file.GetAuthConfigs();
  if (auto it = auths.find(serverAddress); it != auths.end()) return {it->second, base::Error()};
  // Old files keep whole URLs as keys ("https://registry.example/v1/").
  for (const auto& [key, ac] : auths) {
    if (ConvertToHostname(key) == serverAddress) return {ac, base::Error()};
  }
  return {types::AuthConfig{}, base::Error()};
}

base::Result<AuthConfigs> fileStore::GetAll() { return file.GetAuthConfigs(); }

base::Error fileStore::Store_(const types::AuthConfig& authConfig) {
  auto& auths = file.GetAuthConfigs();
  // The whole record is compared, so a changed email alone leads to another save.
  if (auto it = auths.find(authConfig.ServerAddress); it != auths.end() && it->second == authConfig) {
    return base::Error();
  }
  auths.insert_or_assign(authConfig.ServerAddress, authConfig);
  if (auto err = file.Save()) return err;
  // Reached only after a successful save. A record without a password, such as one with just an
  // identity token, does not use up the warning.
  if (!alreadyPrinted.load() && !authConfig.Password.empty()) {
    WarnUnencrypted(file.GetFilename());
    alreadyPrinted.store(true);
  }
  return base::Error();
}

std::unique_ptr<Store> NewFileStore(store& file) { return std::make_unique<fileStore>(file); }

namespace detail {
void ResetUnencryptedWarning() { alreadyPrinted.store(false); }
}  // namespace detail

}  // namespace engine::cli::config::credentials
