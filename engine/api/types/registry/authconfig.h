// Registry credentials sent to the engine: the body of a login and, encoded,
// the X-Registry-Auth header of image operations and the build's auth map.
//
//   registry::AuthConfig auth{.Username = "me", .Password = pw, .ServerAddress = "registry.example"};
//   auto r = client.RegistryLogin(ctx, auth);
#pragma once

#include <string>

#include "base/json/record.h"

namespace engine::api::types::registry {

// Every field is left out of the JSON when empty.
struct AuthConfig {
  std::string Username;
  std::string Password;
  std::string Auth;
  std::string Email;
  std::string ServerAddress;
  // A token the registry gave in exchange for the password.
  std::string IdentityToken;
  // A bearer token sent to the registry as it is.
  std::string RegistryToken;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};
QV_JSON_RECORD(AuthConfig, QV_FIELD(Username, "username", OmitEmpty), QV_FIELD(Password, "password", OmitEmpty),
               QV_FIELD(Auth, "auth", OmitEmpty), QV_FIELD(Email, "email", OmitEmpty),
               QV_FIELD(ServerAddress, "serveraddress", OmitEmpty),
               QV_FIELD(IdentityToken, "identitytoken", OmitEmpty),
               QV_FIELD(RegistryToken, "registrytoken", OmitEmpty));

}  // namespace engine::api::types::registry
