// The HTTP client toward the authorization server, shared by the whole
// process: a 15-second time-out and a transport that adds the agent's
// User-Agent to every request and logs each answer's rate-limit headers at
// trace. Also the OAuth client configuration every sign-in source uses.
//
//   auto ctx = token::OAuthContext(settings);     // Background + the client
//   oauth2::Config cfg = token::OAuthConfig(settings.user_client_id, settings);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/oauth2/config.h"
#include "agent/pkg/token/settings.h"
#include "base/http/transport.h"

namespace agent::token {

inline constexpr base::Duration kOAuthTimeout = std::chrono::seconds(15);

// Adds each of its headers to every request (added to the values already
// there, on a copy: the caller's request is left alone), passes it on, and
// logs "Requested oauth token" at trace for every answer.
// Any task may call it at once: its fields are fixed after construction.
class transportWithHeaders final : public base::http::RoundTripper {
 public:
  transportWithHeaders(base::http::RoundTripperPtr inner, std::vector<std::pair<std::string, std::string>> headers,
                       base::Clock& clock = base::RealClock())
      : inner_(std::move(inner)), headers_(std::move(headers)), clock_(clock) {}
  base::Result<base::http::ResponsePtr> RoundTrip(const base::http::RequestPtr& req) override;

 private:
  base::http::RoundTripperPtr inner_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  base::Clock& clock_;
};

// A client like the process's: inner (the default transport when null)
// behind transportWithHeaders with the agent's User-Agent, kOAuthTimeout.
base::http::Client NewOAuthHTTPClient(base::http::RoundTripperPtr inner = nullptr);
// The process's client, made on first use; any task may share it.
const base::http::Client& OAuthHTTPClient();

// "openid", "profile", "offline_access", "email".
const std::vector<std::string>& Scopes();
// The OAuth client configuration for client_id: the token endpoint at
// "<auth_url>/oauth/token", the authorize endpoint at
// "<web_url>/oauth/client/authorize", the scopes, the settings' clock.
oauth2::Config OAuthConfig(const std::string& client_id, const Settings& settings);
// A background context carrying the settings' OAuth HTTP client (or the
// process's one).
base::Context OAuthContext(const Settings& settings);

}  // namespace agent::token
