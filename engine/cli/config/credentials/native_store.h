// The native store: the secret of each login lives in a keychain reached
// through a credential helper ("velkor-credential-<name>"); config.json
// keeps the rest of the record (email, registry token) through a file store.
//
//   auto s = NewNativeStore(*configFile, "pass");   // configFile must outlive s
//   if (auto err = s->Store_(login)) ...             // secret to the helper only
#pragma once

#include <memory>
#include <string>

#include "engine/cli/config/credentials/client/program.h"
#include "engine/cli/config/credentials/store.h"

namespace engine::cli::config::credentials {

// The user name a helper entry has when its secret is an identity token.
inline constexpr const char* tokenUsername = "<token>";

class nativeStore : public Store {
 public:
  nativeStore(client::ProgramFunc programFunc, std::unique_ptr<Store> fileStore)
      : programFunc(std::move(programFunc)), fileStore(std::move(fileStore)) {}

  // Erases from the helper, then from the file; a helper failure leaves the
  // file alone.
  [[nodiscard]] base::Error Erase(const std::string& serverAddress) override;
  // The file's record with the helper's login over it. A helper without the
  // login clears it (and ServerAddress); on a helper failure the file's
  // record comes back with the error.
  [[nodiscard]] std::pair<types::AuthConfig, base::Error> Get(const std::string& serverAddress) override;
  // The logins the helper lists, each with what the file keeps for it.
  [[nodiscard]] base::Result<AuthConfigs> GetAll() override;
  // Sends the secret to the helper, then keeps the record without its login
  // in the file.
  [[nodiscard]] base::Error Store_(const types::AuthConfig& authConfig) override;

  client::ProgramFunc programFunc;
  std::unique_ptr<Store> fileStore;

 private:
  [[nodiscard]] base::Result<types::AuthConfig> getCredentialsFromStore(const std::string& serverAddress);
};

// A native store using the helper "velkor-credential-" + helperName over
// file, which must outlive it. A name holding "/" is refused: every
// operation of the store then fails.
std::unique_ptr<Store> NewNativeStore(store& file, const std::string& helperName);

}  // namespace engine::cli::config::credentials
