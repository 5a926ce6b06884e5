// The OAuth 2.0 token as the program carries it, and the interface every
// token source implements: one call that answers, for a context, with a
// token valid now.
//
//   oauth2::TokenSourcePtr src = ...;
//   auto t = src->Token(ctx);
//   if (!t) return base::Wrap(t.error(), "authorize request");
//   req->header.Set("Authorization", t->Type() + " " + t->AccessToken);
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace agent::oauth2 {

// Values that travel with a token besides its own fields ("id_token", the
// account profile), by key.
using Extras = std::map<std::string, std::any, std::less<>>;

// A token is still good this long before its expiry; later it is refreshed.
inline constexpr base::Duration kExpiryDelta = std::chrono::seconds(10);

// Thread-safety: a plain value; any task may read one nobody changes.
struct Token {
  std::string AccessToken;
  std::string TokenType;  // empty means bearer
  std::string RefreshToken;
  base::Time Expiry{};  // the zero time: the token never expires
  Extras extras;

  // The type as written in an Authorization header: "Bearer" for an empty
  // type or "bearer" in any letter case, "MAC" and "Basic" for those words
  // in any case, any other type as it stands.
  std::string Type() const;
  // The extra under key, or nullptr.
  const std::any* Extra(std::string_view key) const;
  // The extra under key when it is a text, else "".
  std::string ExtraText(std::string_view key) const;
  // A copy whose extras are exactly `extras` (the old ones are dropped).
  Token WithExtra(Extras extras) const;
  // True when the access token is not empty and the expiry is zero or lies
  // more than kExpiryDelta after now.
  bool Valid(base::Time now) const;
};

// Every token source of the program. Sources are shared, so each must let
// any task call Token at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token valid now, or why there is none.
  [[nodiscard]] virtual base::Result<oauth2::Token> Token(const base::Context& ctx) = 0;
};

using TokenSourcePtr = std::shared_ptr<TokenSource>;

// A source of the OAuth client itself (the refreshing source), which was
// given its context when it was made. Each must let any task call Token at
// once.
class ContextlessTokenSource {
 public:
  virtual ~ContextlessTokenSource() = default;
  [[nodiscard]] virtual base::Result<oauth2::Token> Token() = 0;
};

using ContextlessTokenSourcePtr = std::shared_ptr<ContextlessTokenSource>;

// The adapter `dropContext`: a TokenSource whose Token ignores the context
// it is given and asks src.
TokenSourcePtr DropContext(ContextlessTokenSourcePtr src);

// A TokenSource calling fn, for adapters and tests; fn is called from any
// task at once.
TokenSourcePtr TokenSourceFunc(std::function<base::Result<oauth2::Token>(const base::Context&)> fn);

}  // namespace agent::oauth2
