/*
 * Splits each login between a credential helper, which holds user name and secret, and the file
 * store, which holds the remaining fields; reads lay the helper's login over the file's record.
 * Store_ and Erase go to the helper first and reach the file only if that succeeded. An identity
 * token travels as a secret under the user name tokenUsername, set in Store_ and undone in
 * getCredentialsFromStore. GetAll runs the helper once for the list and once more per listed
 * address.
 */
#include "engine/cli/config/credentials/native_store.h"

#include "engine/cli/config/credentials/client/client.h"
#include "engine/cli/config/credentials/default_store.h"
#include "engine/cli/config/credentials/file_store.h"

namespace engine::cli::config::credentials {

base::Error nativeStore::Erase(const std::string& serverAddress) {
  if (auto err = client::Erase(programFunc, serverAddress)) return err;
  return fileStore->Erase(serverAddress);
}

base::Result<types::AuthConfig> nativeStore::getCredentialsFromStore(const std::string& serverAddress) {
  types::AuthConfig ret;
  auto creds = client::Get(programFunc, serverAddress);
  if (!creds) {
    // A missing login is no failure: the caller gets an empty record, with ServerAddress empty
    // too.
    if (client::IsErrCredentialsNotFound(creds.error())) return ret;
    return creds.error();
  }
  // The marker is not passed on as a user name: a secret "tok" under it becomes IdentityToken
  // "tok", with Username and Password left empty.
  if (creds->Username == tokenUsername) {
    ret.IdentityToken = creds->Secret;
  } else {
    ret.Password = creds->Secret;
    ret.Username = creds->Username;
  }
  // The asked address is used here, even if the helper's answer gave another ServerURL.
  ret.ServerAddress = serverAddress;
  return ret;
}

std::pair<types::AuthConfig, base::Error> nativeStore::Get(const std::string& serverAddress) {
  // The file keeps what the helper does not (email, registry token).
  auto [auth, ferr] = fileStore->Get(serverAddress);
  ferr.Ignore();  // the file store never fails a Get
  auto creds = getCredentialsFromStore(serverAddress);
  if (!creds) return {auth, creds.error()};
  // Copied even when empty, so a login the helper does not have cannot surface from an old file
  // entry.
  auth.Username = creds->Username;
  auth.IdentityToken = creds->IdentityToken;
  auth.Password = creds->Password;
  auth.ServerAddress = creds->ServerAddress;
  return {auth, base::Error()};
}

base::Result<AuthConfigs> nativeStore::GetAll() {
  auto listed = client::List(programFunc);
  if (!listed) return listed.error();
  auto fileConfigs = fileStore->GetAll();
  AuthConfigs result;
  // Only the listed addresses are used; user names come from the lookup that follows.
  for (const auto& entry : *listed) {
    const std::string& registry = entry.first;
    auto creds = getCredentialsFromStore(registry);
    // One failed lookup fails the whole call. A login gone since the listing is no failure and
    // yields an entry with an empty login.
    if (!creds) return creds.error();
    types::AuthConfig ac;
    // A file error is tolerated; the entries then carry the helper's data alone.
    if (fileConfigs.ok()) {
      if (auto it = fileConfigs->find(registry); it != fileConfigs->end()) ac = it->second;
    }
    ac.Username = creds->Username;
    ac.Password = creds->Password;
    ac.IdentityToken = creds->IdentityToken;
    // Unlike in Get, an address kept by the file wins over the helper's.
    if (ac.ServerAddress.empty()) ac.ServerAddress = creds->ServerAddress;
    result.insert_or_assign(registry, std::move(ac));
  }
  return result;
}

base::Error nativeStore::Store_(const types::AuthConfig& authConfig) {
  client::Credentials creds{.ServerURL = authConfig.ServerAddress};
  // An identity token takes precedence: when one is set, the user name and password are not sent.
  if (!authConfig.IdentityToken.empty()) {
    creds.Username = tokenUsername;
    creds.Secret = authConfig.IdentityToken;
  } else {
    creds.Username = authConfig.Username;
    creds.Secret = authConfig.Password;
  }
  if (auto err = client::Store(programFunc, creds)) return err;
  // The file keeps the record without its login.
  types::AuthConfig kept = authConfig;
  // With the password cleared, the file store has no secret to write and prints no unencrypted
  // warning.
  kept.Username.clear();
  kept.Password.clear();
  kept.IdentityToken.clear();
  return fileStore->Store_(kept);
}

namespace {

// Stands in for a helper whose name cannot be run: every run fails.
class RefusedProgram : public client::Program {
 public:
  explicit RefusedProgram(base::Error err) : err_(std::move(err)) {}
  // The input is dropped, as no process will read it.
  void Input(std::unique_ptr<base::Reader>) override {}
  std::pair<std::string, base::Error> Output() override { return {"", err_}; }

 private:
  base::Error err_;
};

}  // namespace

std::unique_ptr<Store> NewNativeStore(store& file, const std::string& helperName) {
  // The name comes from config.json: it names a program on the search path,
  // never a path to one.
  if (helperName.find('/') != std::string::npos) {
    // The factory returns no error itself, so the refusal travels inside the helper function and
    // comes out of each run. With a name such as "a/b", Store_ and Erase then stop before changing
    // the file.
    base::Error err =
        base::Errorf("invalid credential helper name {}: it may not contain \"/\"", base::Quote(helperName));
    return std::make_unique<nativeStore>(
        [err](std::vector<std::string>) { return std::make_unique<RefusedProgram>(err); }, NewFileStore(file));
  }
  return std::make_unique<nativeStore>(client::NewShellProgramFunc(kRemoteCredentialsPrefix + helperName),
                                       NewFileStore(file));
}

}  // namespace engine::cli::config::credentials
