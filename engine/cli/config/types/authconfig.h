// AuthConfig: a registry login as the Velkor CLI keeps it in config.json and
// in its credential stores. In memory Username and Password hold the login
// and ServerAddress the registry key; in the file only the Base64 "auth"
// form is written (see engine/cli/config/configfile.h).
//
//   types::AuthConfig ac{.Username = "me", .Password = "pw", .ServerAddress = "registry.example"};
//   if (auto err = cfg->GetCredentialsStore(ac.ServerAddress)->Store_(ac)) ...
#pragma once

#include <string>

#include "base/json/record.h"

namespace engine::cli::config::types {

struct AuthConfig {
  std::string Username;
  std::string Password;
  // Base64 of "username:password"; only set in the file's form.
  std::string Auth;
  // Kept for old files; nothing here reads it.
  std::string Email;
  std::string ServerAddress;
  // Given to the registry instead of a password to get a token.
  std::string IdentityToken;
  // Given to the registry as a bearer token.
  std::string RegistryToken;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};
QV_JSON_RECORD(AuthConfig, QV_FIELD(Username, "username", OmitEmpty), QV_FIELD(Password, "password", OmitEmpty),
               QV_FIELD(Auth, "auth", OmitEmpty), QV_FIELD(Email, "email", OmitEmpty),
               QV_FIELD(ServerAddress, "serveraddress", OmitEmpty), QV_FIELD(IdentityToken, "identitytoken", OmitEmpty),
               QV_FIELD(RegistryToken, "registrytoken", OmitEmpty));

}  // namespace engine::cli::config::types
