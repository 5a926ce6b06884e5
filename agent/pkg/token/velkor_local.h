// The engine-account sign-in: the token of the user's Velkor account (a JWT
// issued by the hub), taken from the Velkor desktop product's backend over
// its unix socket when that is signed in, else by trading the hub login
// kept in the Velkor CLI's credential stores for an access token at the
// hub. Nothing is kept between calls but the configuration read at start.
//
//   auto src = token::NewReauthorizedSource(token::NewVelkorLocalSource());
//   auto t = src->Token(ctx);      // a cloud token for the engine account
//
// Chain of NewVelkorLocalSourceWithOrganizationName: profile (engine-account
// claims with the organization name) > engine-account source.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/token/settings.h"
#include "agent/pkg/token/wrappers.h"
#include "base/http/client.h"

namespace engine::cli::config {
class ConfigFile;
}

namespace agent::token {

// Under the user's home folder.
inline constexpr const char* kBackendSocketPath = "/Library/Containers/com.velkor.velkor/Data/backend.sock";
inline constexpr base::Duration kBackendDialTimeout = std::chrono::seconds(5);
// Bounds the hub login, which runs while callers wait on the reuse lock.
inline constexpr base::Duration kHubLoginTimeout = std::chrono::seconds(30);

// The desktop product's backend: HTTP to its unix socket whatever host a
// request names, no proxy. Safe for concurrent use.
class velkorDesktopBackend {
 public:
  explicit velkorDesktopBackend(std::string socket_path);
  // Whether the product is signed in ("True", "false", ... as the backend
  // says it). Fails for a status outside 200 to 204 or any other answer.
  [[nodiscard]] base::Result<bool> IsLoggedIn(const base::Context& ctx) const;
  // The account's token, a JSON text value in the answer.
  [[nodiscard]] base::Result<std::string> Token(const base::Context& ctx) const;

 private:
  base::Result<std::string> Get(const base::Context& ctx, const std::string& path) const;
  base::http::Client client_;
};

// The hub login of the CLI configuration, read once when the Auth is made.
// Safe for concurrent use.
class Auth {
 public:
  Auth(std::unique_ptr<engine::cli::config::ConfigFile> conf, std::string hub_url, std::string index_url,
       base::Clock& clock);
  ~Auth();
  // The hub access token: a cached one that is valid for more than 5
  // seconds, else one the hub gives for the stored login. Fails with
  // "velkor credentials store: ..." when the stores cannot be read,
  // NoTokenInStoreError without a login, or the hub request's failure.
  [[nodiscard]] base::Result<std::string> Token(const base::Context& ctx);

 private:
  base::Result<std::string> Login(const base::Context& ctx, const std::string& identifier,
                                  const std::string& secret);
  // Guards conf_: the stores read and may fill its maps.
  std::mutex mu_;
  std::unique_ptr<engine::cli::config::ConfigFile> conf_;
  const std::string hubURL_;
  const std::string indexURL_;
  base::Clock& clock_;
  base::http::Client client_;
};

// An Auth over the default CLI configuration (its warnings logged at info
// with source "auth") and the settings' hub.
std::shared_ptr<Auth> NewAuth(const Settings& settings = CurrentSettings());

// Asks the backend (when there is one), then the hub. Keeps no state; safe
// for concurrent use.
class velkorLocalSource final : public TokenSource {
 public:
  velkorLocalSource(std::shared_ptr<Auth> auth, std::shared_ptr<const velkorDesktopBackend> ddb, base::Clock& clock)
      : auth_(std::move(auth)), ddb_(std::move(ddb)), clock_(clock) {}
  // A token whose expiry is the JWT's (now + 10 s when it is no JWT), no
  // refresh token, no extras. Fails with "velkor token source: ..." when
  // the backend gave nothing and the hub failed.
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  std::shared_ptr<Auth> auth_;
  std::shared_ptr<const velkorDesktopBackend> ddb_;  // null: no home folder
  base::Clock& clock_;
};

TokenSourcePtr NewVelkorLocalSourceWithOrganizationName(const std::string& org_name,
                                                        const Settings& settings = CurrentSettings());
TokenSourcePtr NewVelkorLocalSource(const Settings& settings = CurrentSettings());

// The backend's socket under $HOME. Fails with "user home directory
// required for Velkor Desktop discovery: $HOME is not defined".
[[nodiscard]] base::Result<std::string> BackendSocketPath();

// The `exp` claim of a JWT (signature not checked): the Unix epoch when it
// has none. Fails when the text is not a JWT or its claims do not decode.
[[nodiscard]] base::Result<base::Time> parseTokenExpiry(std::string_view token);

// Loading this package appends ":/usr/local/bin" to $PATH, where credential
// helpers live on machines whose desktop session has a short search path.

}  // namespace agent::token
