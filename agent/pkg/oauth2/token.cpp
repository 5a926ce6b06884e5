/*
 * Decides how a token is written in a header and whether it is still usable, and adapts other
 * things to the TokenSource interface. The two adapters own what they wrap and add no locking, so
 * the wrapped source or function must itself bear concurrent calls.
 */
#include "agent/pkg/oauth2/token.h"

#include "base/strings.h"

namespace agent::oauth2 {

namespace {

class dropContext final : public TokenSource {
 public:
  explicit dropContext(ContextlessTokenSourcePtr src) : src_(std::move(src)) {}
  base::Result<oauth2::Token> Token(const base::Context&) override { return src_->Token(); }

 private:
  ContextlessTokenSourcePtr src_;
};

class funcSource final : public TokenSource {
 public:
  explicit funcSource(std::function<base::Result<oauth2::Token>(const base::Context&)> fn) : fn_(std::move(fn)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override { return fn_(ctx); }

 private:
  std::function<base::Result<oauth2::Token>(const base::Context&)> fn_;
};

}  // namespace

std::string Token::Type() const {
  if (TokenType.empty() || base::EqualFold(TokenType, "bearer")) return "Bearer";
  if (base::EqualFold(TokenType, "mac")) return "MAC";
  if (base::EqualFold(TokenType, "basic")) return "Basic";
  return TokenType;
}

// The pointer leads into this token's own map, so it must not be used after the token is destroyed
// or its extras are replaced.
const std::any* Token::Extra(std::string_view key) const {
  auto it = extras.find(key);
  return it == extras.end() ? nullptr : &it->second;
}

std::string Token::ExtraText(std::string_view key) const {
  const std::any* v = Extra(key);
  if (!v) return "";
  // The pointer form of any_cast gives null on another type instead of throwing. The type must
  // match exactly: a stored const char* also reads as "".
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return "";
}

Token Token::WithExtra(Extras e) const {
  Token t = *this;
  t.extras = std::move(e);
  return t;
}

bool Token::Valid(base::Time now) const {
  if (AccessToken.empty()) return false;
  // The zero time has to be tested before the subtraction, which would otherwise make a token
  // without expiry look long expired.
  if (Expiry == base::Time{}) return true;
  return Expiry - now > kExpiryDelta;
}

TokenSourcePtr DropContext(ContextlessTokenSourcePtr src) { return std::make_shared<dropContext>(std::move(src)); }

TokenSourcePtr TokenSourceFunc(std::function<base::Result<oauth2::Token>(const base::Context&)> fn) {
  return std::make_shared<funcSource>(std::move(fn));
}

}  // namespace agent::oauth2
