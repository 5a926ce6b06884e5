/*
 * Sets up HTTP and OAuth access to the authorization server. OAuthConfig gives the endpoints and
 * scopes, and OAuthContext carries the HTTP client that the OAuth library uses with them. Requests
 * through the default client pass a transport that adds headers and traces the rate-limit state of
 * each answer.
 */
#include "agent/pkg/token/oauth_client.h"

#include <charconv>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/version/version.h"

namespace agent::token {

namespace {

// The time until the instant the reset header names (Unix seconds), 0 when
// it does not parse.
base::Duration ResetIn(const std::string& reset, base::Time now) {
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(reset.data(), reset.data() + reset.size(), secs);
  // The last test refuses trailing text: "12x" parses as 12 but stops before the end, so it gives
  // 0.
  if (reset.empty() || ec != std::errc() || p != reset.data() + reset.size()) return base::Duration(0);
  // With now at 1700000000, "1700000060" gives 60 seconds; a reset already past gives a negative
  // duration.
  return base::Time(std::chrono::seconds(secs)) - now;
}

}  // namespace

base::Result<base::http::ResponsePtr> transportWithHeaders::RoundTrip(const base::http::RequestPtr& req) {
  // Headers go onto a copy, so the caller's request keeps its own.
  auto out = std::make_shared<base::http::Request>(*req);
  for (const auto& [k, v] : headers_) out->header.Add(k, v);
  auto resp = inner_->RoundTrip(out);
  // A failed round trip has no response to read headers from, so it returns before the trace.
  if (!resp) return resp;
  const auto& h = (*resp)->header;
  std::string reset = h.Get("X-Ratelimit-Reset");
  logs::Logger().Trace("Requested oauth token", "url", req->url.Redacted(), "status",
                       std::to_string((*resp)->status) + ((*resp)->status_text.empty() ? "" : " " + (*resp)->status_text),
                       "x-ratelimit-limit", h.Get("X-Ratelimit-Limit"), "x-ratelimit-remaining",
                       h.Get("X-Ratelimit-Remaining"), "x-ratelimit-reset", reset, "reset-in",
                       ResetIn(reset, clock_.Now()));
  return resp;
}

base::http::Client NewOAuthHTTPClient(base::http::RoundTripperPtr inner) {
  if (!inner) inner = base::http::DefaultTransport();
  base::http::Client c(std::make_shared<transportWithHeaders>(
      std::move(inner), std::vector<std::pair<std::string, std::string>>{{"User-Agent", version::UserAgent()}}));
  c.timeout = kOAuthTimeout;
  return c;
}

const base::http::Client& OAuthHTTPClient() {
  // Made on first use, then shared and not deleted, so it outlives other statics at exit.
  static const base::http::Client* c = new base::http::Client(NewOAuthHTTPClient());
  return *c;
}

const std::vector<std::string>& Scopes() {
  // In OpenID Connect, offline_access is the scope that asks for a refresh token.
  static const std::vector<std::string> s{"openid", "profile", "offline_access", "email"};
  return s;
}

oauth2::Config OAuthConfig(const std::string& client_id, const Settings& settings) {
  oauth2::Config cfg;
  cfg.ClientID = client_id;
  // The token endpoint and the browser page hang off different base addresses in the settings.
  cfg.Endpoint.TokenURL = settings.auth_url + "/oauth/token";
  cfg.Endpoint.AuthURL = settings.web_url + "/oauth/client/authorize";
  cfg.Scopes = Scopes();
  cfg.clock = settings.clock;
  return cfg;
}

base::Context OAuthContext(const Settings& settings) {
  // Rooted in the background context, so it brings no deadline or cancellation from a caller.
  return oauth2::WithHTTPClient(base::Background(),
                                settings.oauth_client ? *settings.oauth_client : OAuthHTTPClient());
}

}  // namespace agent::token
