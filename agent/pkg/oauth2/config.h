// The OAuth 2.0 client: a client's configuration (identifier, endpoints,
// scopes), the refresh and authorization-code grants at the token endpoint,
// and the refreshing source that keeps a token fresh. Requests go through
// the HTTP client carried in the context (WithHTTPClient).
//
//   oauth2::Config cfg{.ClientID = id, .Endpoint = {.TokenURL = auth + "/oauth/token"}};
//   auto ctx = oauth2::WithHTTPClient(base::Background(), client);
//   auto src = oauth2::DropContext(oauth2::NewRefreshingSource(ctx, cfg, stored));
//   auto t = oauth2::Exchange(ctx, cfg, code, {{"code_verifier", verifier}});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/oauth2/token.h"
#include "base/http/client.h"
#include "base/url/values.h"

namespace agent::oauth2 {

struct Endpoint {
  std::string AuthURL;
  std::string TokenURL;
};

// The client identifier goes in the request body (client_id), never as
// HTTP basic authentication; there is no client secret.
struct Config {
  std::string ClientID;
  oauth2::Endpoint Endpoint;
  // Sent as redirect_uri with the authorization-code grant when not empty.
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  // Reads "now" for expiries and validity.
  base::Clock* clock = &base::RealClock();
};

// A child of ctx carrying client for the token requests made under it.
base::Context WithHTTPClient(const base::Context& ctx, base::http::Client client);
// The client carried by ctx, or a plain client (default transport, no
// time-out) when there is none.
base::http::Client HTTPClientFrom(const base::Context& ctx);

// The token endpoint answered with a status outside 200 to 299. Text:
// `oauth2: "invalid_grant" "Unknown refresh token"` when the answer names an
// error code, else "oauth2: cannot fetch token: 400 Bad Request\nResponse: <body>".
class RetrieveError : public base::ErrorNode {
 public:
  std::string Text() const override;

  int status = 0;
  std::string status_line;  // "400 Bad Request"
  base::http::Header header;
  std::string body;
  // The RFC 6749 error fields of a JSON answer, when it has them.
  std::string error_code;
  std::string error_description;
  std::string error_uri;
};

// Marks the failure of a token request that ran out of the HTTP client's
// own time-out before the answer's head arrived; its text ends in
// "(Client.Timeout exceeded while awaiting headers)".
inline constexpr base::Kind kClientTimeout{"oauth2 client timeout"};

// Sends a form-encoded POST of params (client_id added) to the token
// endpoint and reads the token from the answer. Fails with a RetrieveError
// for a status outside 200 to 299, with "oauth2: server response missing
// access_token", or with the HTTP client's error.
[[nodiscard]] base::Result<Token> RetrieveToken(const base::Context& ctx, const Config& cfg, base::url::Values params);

// The authorization-code grant: grant_type "authorization_code", the code,
// redirect_uri (when the config has one), client_id and the extra params
// (a PKCE code_verifier).
[[nodiscard]] base::Result<Token> Exchange(const base::Context& ctx, const Config& cfg, const std::string& code,
                                           const std::vector<std::pair<std::string, std::string>>& params = {});

// The refreshing source: returns its current token while that is valid,
// else asks the token endpoint (grant_type "refresh_token") under ctx and
// keeps the answer. An answer without a refresh token keeps the previous
// one. Fails without a request when there is no refresh token. Safe for
// concurrent use: callers are served one at a time.
ContextlessTokenSourcePtr NewRefreshingSource(const base::Context& ctx, Config cfg, Token token);

}  // namespace agent::oauth2
