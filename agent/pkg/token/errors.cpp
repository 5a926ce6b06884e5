/*
 * Builds the texts, shared values and tests behind the sign-in error kinds. Kinds without fields
 * come from one shared node each, while those with a cause or a duration are made anew per call.
 * The Is functions search the whole chain, so wrapping an error does not hide it.
 */
#include "agent/pkg/token/errors.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/encoding.h"

namespace agent::token {

std::string OAuthError::Text() const { return fmt::format("[{}] {}: {}", Status, Name, Description); }

std::string BrowserAuthorizationTimeoutError::Text() const {
  return "timed out waiting " + base::FormatDuration(timeout) + " for the authorization flow to finish";
}

const base::Error& ErrPermanentAuthorization() {
  // Allocated once and not deleted, so the reference stays valid during program exit, and each
  // call yields the same node for matching by identity.
  static const base::Error& e = *new base::Error(base::Make<PermanentAuthorizationError>());
  return e;
}

const base::Error& ErrNoOrganizationDefined() {
  static const base::Error& e = *new base::Error(base::Make<NoOrganizationDefinedError>());
  return e;
}

const base::Error& ErrAuth0RateLimit() {
  static const base::Error& e = *new base::Error(base::Make<Auth0RateLimitError>());
  return e;
}

const base::Error& ErrNoTokenInStore() {
  static const base::Error& e = *new base::Error(base::Make<NoTokenInStoreError>());
  return e;
}

base::Error NewTransportError(base::Error err) { return base::Make<TransportError>(std::move(err)); }

base::Error NewBrowserAuthorizationTimeoutError(base::Duration timeout) {
  return base::Make<BrowserAuthorizationTimeoutError>(timeout);
}

base::Error NewBrowserFlowError(base::Error err) {
  std::string id;
  // When no random bytes come, id stays empty and the text begins with "[]: browser flow".
  if (auto raw = base::RandomBytes(3)) id = base::HexEncode(*raw);
  return base::Make<BrowserFlowError>(base::Wrap(err, "browser flow"), std::move(id));
}

// Tested by kind rather than type, since several classes report this kind.
bool IsPermanentAuthorizationError(const base::Error& err) { return base::IsKind(err, kPermanentAuthorization); }
bool IsTransportError(const base::Error& err) { return base::IsKind(err, kTransport); }
bool IsNoOrganizationDefinedError(const base::Error& err) {
  return base::As<NoOrganizationDefinedError>(err) != nullptr;
}
bool IsAuth0RateLimitError(const base::Error& err) { return base::As<Auth0RateLimitError>(err) != nullptr; }

bool IsBrowserAuthorizationTimeout(const base::Error& err, base::Duration timeout) {
  const auto* t = base::As<BrowserAuthorizationTimeoutError>(err);
  // The durations must be equal: a 5 minute time-out does not match 20 minutes.
  return t && t->timeout == timeout;
}

}  // namespace agent::token
