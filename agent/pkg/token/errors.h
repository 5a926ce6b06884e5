// The sign-in error kinds. Each travels through any wrapping and is found
// there by kind or type, never by text:
//
//   if (token::IsPermanentAuthorizationError(err)) signOut();   // incl. invalid grant
//   if (token::IsTransportError(err)) startOffline();
//   if (auto* o = base::As<token::OAuthError>(err)) log(o->Status, o->Name);
#pragma once

#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json/value.h"

namespace agent::token {

// Thread-safety: an error is not changed once made; any task may read it.

// Errors of these kinds tell what the caller can do: only a new sign-in
// helps; the service could not be reached.
inline constexpr base::Kind kPermanentAuthorization{"permanent authorization error"};
inline constexpr base::Kind kTransport{"transport error"};

// "permanent authorization error".
class PermanentAuthorizationError : public base::ErrorNode {
 public:
  std::string Text() const override { return "permanent authorization error"; }
  bool HasKind(const base::Kind& k) const override { return &k == &kPermanentAuthorization; }
};

// "unauthorized: current organization is not defined in the user profile";
// not permanent.
class NoOrganizationDefinedError : public base::ErrorNode {
 public:
  std::string Text() const override { return "unauthorized: current organization is not defined in the user profile"; }
};

// "auth0 global rate limit exceeded": the only failure that is retried.
class Auth0RateLimitError : public base::ErrorNode {
 public:
  std::string Text() const override { return "auth0 global rate limit exceeded"; }
};

// An answer of the authorization server that is not a token: "[403]
// access_denied: ...". Unwraps to the OAuth client's error.
class OAuthError : public base::ErrorNode {
 public:
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {Origin}; }

  int Status = 0;
  std::string Name;         // JSON "error"
  std::string Description;  // JSON "error_description"
  // The answer's JSON members and the request-id and rate-limit headers.
  base::json::Value Details;
  base::Error Origin;
};

// The refresh token (or code) was refused: "permanent authorization error:
// <the OAuthError's text>". Counts as permanent.
class InvalidGrantError : public base::ErrorNode {
 public:
  explicit InvalidGrantError(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return "permanent authorization error: " + Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  bool HasKind(const base::Kind& k) const override { return &k == &kPermanentAuthorization; }
  base::Error Err;  // the OAuthError
};

// Any other 4xx answer: "permanent authorization error: <text>". Counts as
// permanent.
class InvalidTokenRequestError : public base::ErrorNode {
 public:
  explicit InvalidTokenRequestError(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return "permanent authorization error: " + Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  bool HasKind(const base::Kind& k) const override { return &k == &kPermanentAuthorization; }
  base::Error Err;
};

// A 5xx answer; not permanent. Its text is the OAuthError's.
class Auth0ServerError : public base::ErrorNode {
 public:
  explicit Auth0ServerError(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

// The authorization server could not be reached (a failed TCP dial, a
// time-out awaiting the answer). Its text is the wrapped error's.
class TransportError : public base::ErrorNode {
 public:
  explicit TransportError(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  bool HasKind(const base::Kind& k) const override { return &k == &kTransport; }
  base::Error Err;
};

// A failure of the browser sign-in: "[1a2b3c]: browser flow: <cause>".
class BrowserFlowError : public base::ErrorNode {
 public:
  BrowserFlowError(base::Error err, std::string request_id) : Err(std::move(err)), RequestID(std::move(request_id)) {}
  std::string Text() const override { return "[" + RequestID + "]: " + Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
  std::string RequestID;
};

// "timed out waiting 20m0s for the authorization flow to finish".
class BrowserAuthorizationTimeoutError : public base::ErrorNode {
 public:
  explicit BrowserAuthorizationTimeoutError(base::Duration timeout) : timeout(timeout) {}
  std::string Text() const override;
  base::Duration timeout;
};

// What the authorization page reported through the browser callback:
// "<type>: <description>".
class CallbackError : public base::ErrorNode {
 public:
  CallbackError(std::string type, std::string description)
      : Type(std::move(type)), Description(std::move(description)) {}
  std::string Text() const override { return Type + ": " + Description; }
  std::string Type;
  std::string Description;
};

// "no token found": no hub login in the engine CLI configuration.
class NoTokenInStoreError : public base::ErrorNode {
 public:
  std::string Text() const override { return "no token found"; }
};

// Shared values of the kinds without fields (Is() matches them by identity).
const base::Error& ErrPermanentAuthorization();
const base::Error& ErrNoOrganizationDefined();
const base::Error& ErrAuth0RateLimit();
const base::Error& ErrNoTokenInStore();

base::Error NewTransportError(base::Error err);
base::Error NewBrowserAuthorizationTimeoutError(base::Duration timeout);
// A BrowserFlowError around "browser flow: <err>" with a request id of six
// hexadecimal digits from three random bytes (empty when the random source
// fails).
base::Error NewBrowserFlowError(base::Error err);

// True when the chain holds an error that counts as a permanent
// authorization error (the bare one, InvalidGrantError,
// InvalidTokenRequestError).
bool IsPermanentAuthorizationError(const base::Error& err);
// True when the chain holds a TransportError.
bool IsTransportError(const base::Error& err);
bool IsNoOrganizationDefinedError(const base::Error& err);
bool IsAuth0RateLimitError(const base::Error& err);
// True when the chain holds a BrowserAuthorizationTimeoutError of timeout.
bool IsBrowserAuthorizationTimeout(const base::Error& err, base::Duration timeout);

}  // namespace agent::token
