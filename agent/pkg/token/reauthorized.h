// The token exchange at the cloud API: the engine-account token of a
// delegate source is traded for a cloud access token (with the account's
// profile), which then serves every cloud request until shortly before it
// expires.
//
//   auto src = token::NewReauthorizedSource(token::NewVelkorLocalSource());
//   auto t = src->Token(ctx);
//   if (!t && token::IsTransportError(t.error())) ...   // try again later
//
// Chain of NewReauthorizedSource: reuse > error classifier > profile (cloud
// claims) > exchange > delegate.
#pragma once

#include <functional>
#include <string>

#include "agent/pkg/token/settings.h"
#include "agent/pkg/token/wrappers.h"
#include "base/http/client.h"

namespace agent::token {

// Tries of one exchange.
inline constexpr unsigned kExchangeAttempts = 3;

// One exchange per Token call, retried on the caller's task. Keeps no state;
// safe for concurrent use.
class reauthorizedSource final : public TokenSource {
 public:
  reauthorizedSource(std::string url, TokenSourcePtr delegate, const Settings& settings = CurrentSettings());
  // The cloud token with the answer's expiry (none: it never expires) and
  // its profile as the only extra. A 4xx answer fails at once with a
  // PermanentAuthorizationError ("permanent authorization error: token
  // rejected with status: 401"); three 5xx answers give a TransportError
  // ("token exchange: unexpected status: 503"): the service is down, the
  // sign-in is still good. Other failures (delegate, connection, answer)
  // are tried three times and the last one returned.
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

  const std::string URL;  // the exchange address
  const TokenSourcePtr delegate;

 private:
  base::Result<oauth2::Token> Exchange(const base::Context& ctx) const;

  base::http::Client client_;  // the cloud client with the delegate's token
  base::Clock& clock_;
  std::function<base::Duration(base::Duration)> jitter_;
};

// The exchange chain for delegate, at "<api>/velkor/token".
TokenSourcePtr NewReauthorizedSource(TokenSourcePtr delegate, const Settings& settings = CurrentSettings());

}  // namespace agent::token
