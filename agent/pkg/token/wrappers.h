// The wrappers token-source chains are made of, each adding one concern
// around an inner source: reuse of a still-valid token, notification of
// every result, persistence of new tokens, the account profile,
// classification of failures, retry on rate limiting, fallback between ways
// of signing in. The constructors of this package (sources.h and the
// browser and engine-account sources) assemble them; other code uses those.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/token/settings.h"
#include "base/chan.h"

namespace agent::token {

using oauth2::TokenSource;
using oauth2::TokenSourcePtr;

// Called with the prefix of the sign-in kind and every new token.
using Saver = std::function<void(const std::string& prefix, const oauth2::Token& token)>;
// Called with every result of a source: a token, or the failure.
using TokenCallback = std::function<void(const base::Result<oauth2::Token>& result)>;
// Called for each source of a fallback that fails.
using FallbackErrorFunc =
    std::function<void(const base::Error& err, const TokenSourcePtr& source, size_t index, size_t count)>;

// Keeps the inner source's last token and serves it while it is valid.
// Callers are served one at a time while the inner source is asked.
class reuseTokenSource final : public TokenSource {
 public:
  explicit reuseTokenSource(TokenSourcePtr inner, base::Clock& clock = base::RealClock())
      : new_(std::move(inner)), clock_(clock) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  TokenSourcePtr new_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<oauth2::Token> t_;
};

// Calls onToken with each result of the inner source, then returns it.
class notifiedTokenSource final : public TokenSource {
 public:
  notifiedTokenSource(TokenSourcePtr inner, TokenCallback on_token)
      : inner_(std::move(inner)), onToken_(std::move(on_token)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  TokenSourcePtr inner_;
  TokenCallback onToken_;
};

// Hands every token of the inner source (cached ones too) to the saver with
// the prefix; failures are not saved.
class persistedTokenSource final : public TokenSource {
 public:
  persistedTokenSource(TokenSourcePtr inner, Saver saver, std::string prefix)
      : inner_(std::move(inner)), saver_(std::move(saver)), prefix_(std::move(prefix)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  TokenSourcePtr inner_;
  Saver saver_;
  std::string prefix_;
};

// Attaches the profile the parser reads (WithParsedProfile) to each token.
class withProfileTokenSource final : public TokenSource {
 public:
  withProfileTokenSource(TokenSourcePtr inner, std::shared_ptr<const ProfileParser> parser)
      : tokenSource_(std::move(inner)), profileParser_(std::move(parser)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  TokenSourcePtr tokenSource_;
  std::shared_ptr<const ProfileParser> profileParser_;
};

// Turns the inner source's failures into the sign-in error kinds
// (ClassifyError).
class errorWrapperTokenSource final : public TokenSource {
 public:
  explicit errorWrapperTokenSource(TokenSourcePtr inner) : inner_(std::move(inner)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  TokenSourcePtr inner_;
};

// Asks the inner source again while it fails with Auth0RateLimitError, up
// to `retries` attempts in all, waiting min(15 s, 4 s * 2^k + jitter below
// 100 ms) after failed attempt k. One caller at a time, waits included; a
// caller whose context ends while it waits for its turn gets the context's
// error.
class retrySource final : public TokenSource {
 public:
  retrySource(TokenSourcePtr inner, unsigned retries, base::Clock& clock = base::RealClock(),
              std::function<base::Duration(base::Duration)> jitter = {})
      : inner_(std::move(inner)), retries_(retries), clock_(clock), jitter_(std::move(jitter)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  TokenSourcePtr inner_;
  unsigned retries_;
  base::Clock& clock_;
  std::function<base::Duration(base::Duration)> jitter_;
  // Holds one unit while a call runs: a lock that a context's end can
  // abandon.
  base::Chan<base::Unit> mux_ = base::MakeChan<base::Unit>(1);
};

// Asks the sources in order until one gives a token; a TransportError ends
// the search at once. onError sees every failure.
class fallbackTokenSource final : public TokenSource {
 public:
  fallbackTokenSource(std::vector<TokenSourcePtr> sources, FallbackErrorFunc on_error)
      : sources_(std::move(sources)), onError_(std::move(on_error)) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override;

 private:
  std::vector<TokenSourcePtr> sources_;
  FallbackErrorFunc onError_;
};

// Always fails with err.
class invalidTokenSource final : public TokenSource {
 public:
  explicit invalidTokenSource(base::Error err) : err_(std::move(err)) {}
  base::Result<oauth2::Token> Token(const base::Context&) override { return err_; }

 private:
  base::Error err_;
};

// The known sign-in kind that err stands for (NoOrganizationDefinedError,
// the 20-minute BrowserAuthorizationTimeoutError, or the kind of an
// authorization-server answer), logging the answer at info; success when
// err is none of these.
base::Error asKnownOAuthError(const base::Error& err);
// What errorWrapperTokenSource returns for err: its known kind (logged at
// warn), else a TransportError for a failed TCP dial or an HTTP client
// time-out awaiting the answer, else err itself.
base::Error ClassifyError(const base::Error& err);

// The profile wrapper with the cloud claims parser of settings.
TokenSourcePtr withProfileTokenSourceQXC(TokenSourcePtr src, const Settings& settings = CurrentSettings());
// The profile wrapper with the engine-account parser and an organization.
TokenSourcePtr withProfileTokenSourceVelkorDesktop(TokenSourcePtr src, const std::string& org_name,
                                                   const Settings& settings = CurrentSettings());

}  // namespace agent::token
