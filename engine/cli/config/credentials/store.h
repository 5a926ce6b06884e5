// Credential stores: where the Velkor CLI keeps registry logins. The file
// store keeps them in config.json; the native store keeps the secret in a
// keychain through a credential helper and the rest in config.json.
//
//   std::unique_ptr<Store> s = NewFileStore(configFile);      // or NewNativeStore(configFile, "pass")
//   if (auto err = s->Store_(login)) return err;
//   auto [login, err] = s->Get("registry.example");
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/result.h"
#include "engine/cli/config/types/authconfig.h"

namespace engine::cli::config::credentials {

using AuthConfigs = std::map<std::string, types::AuthConfig>;

class Store {
 public:
  virtual ~Store() = default;
  // Removes the login for serverAddress; nothing to remove is no error.
  [[nodiscard]] virtual base::Error Erase(const std::string& serverAddress) = 0;
  // The login for serverAddress (empty when there is none). A store that
  // fails may still return what it had found, beside the error.
  [[nodiscard]] virtual std::pair<types::AuthConfig, base::Error> Get(const std::string& serverAddress) = 0;
  // Every login, by server address.
  [[nodiscard]] virtual base::Result<AuthConfigs> GetAll() = 0;
  // Saves the login under its ServerAddress. (The trailing underscore: a
  // member may not share its class's name.)
  [[nodiscard]] virtual base::Error Store_(const types::AuthConfig& authConfig) = 0;
};

// What the file store needs of its configuration file (the CLI's ConfigFile).
class store {
 public:
  virtual ~store() = default;
  // The live credentials map, created empty when absent.
  virtual AuthConfigs& GetAuthConfigs() = 0;
  virtual std::string GetFilename() const = 0;
  // Writes the file.
  [[nodiscard]] virtual base::Error Save() = 0;
};

}  // namespace engine::cli::config::credentials
