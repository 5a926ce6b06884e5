// The file store: registry logins kept in config.json itself (Base64, not
// encrypted; the CLI shares that format). Storing a password warns once per
// process on standard error that it is kept unencrypted.
//
//   auto s = NewFileStore(*configFile);     // configFile must outlive s
//   auto [login, err] = s->Get("registry.example:5000");
#pragma once

#include <memory>

#include "engine/cli/config/credentials/store.h"

namespace engine::cli::config::credentials {

// Where the warning about unencrypted logins points the user.
inline constexpr const char* kCredentialStoreDocs = "https://docs.velkor.com/go/credential-store/";

class fileStore : public Store {
 public:
  explicit fileStore(store& file) : file(file) {}

  [[nodiscard]] base::Error Erase(const std::string& serverAddress) override;
  // The entry under exactly serverAddress, else the first whose key's host
  // part (ConvertToHostname) is serverAddress, else an empty record. Never fails.
  [[nodiscard]] std::pair<types::AuthConfig, base::Error> Get(const std::string& serverAddress) override;
  [[nodiscard]] base::Result<AuthConfigs> GetAll() override;
  // A record equal to the stored one is not written again. Fails when the
  // file cannot be saved (the map holds the new record then).
  [[nodiscard]] base::Error Store_(const types::AuthConfig& authConfig) override;

  store& file;
};

// A file store over file, which must outlive it.
std::unique_ptr<Store> NewFileStore(store& file);

namespace detail {
// Lets tests see the once-per-process warning again.
void ResetUnencryptedWarning();
}  // namespace detail

}  // namespace engine::cli::config::credentials
