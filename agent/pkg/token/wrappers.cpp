/*
 * Each class here is a token source that wraps others and adds one concern: reuse, notification,
 * saving, profile parsing, error classification, retry or fallback. A Token call travels inward
 * through the chain and its result comes back outward, so the nesting order decides which layer
 * sees a raw error and which a processed one.
 */
#include "agent/pkg/token/wrappers.h"

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/errors.h"
#include "base/retry.h"

namespace agent::token {

base::Result<oauth2::Token> reuseTokenSource::Token(const base::Context& ctx) {
  // Held during the inner call as well, so that simultaneous callers wait for one fetch and then
  // share its token.
  std::lock_guard<std::mutex> lk(mu_);
  if (t_ && t_->Valid(clock_.Now())) return *t_;
  auto t = new_->Token(ctx);
  // A failure is not stored, so the next call asks the inner source again.
  if (t) t_ = *t;
  return t;
}

base::Result<oauth2::Token> notifiedTokenSource::Token(const base::Context& ctx) {
  auto t = inner_->Token(ctx);
  // Called for failures as well as tokens, unlike the saver below.
  if (onToken_) onToken_(t);
  return t;
}

base::Result<oauth2::Token> persistedTokenSource::Token(const base::Context& ctx) {
  auto t = inner_->Token(ctx);
  if (!t) return t;
  if (saver_) saver_(prefix_, *t);
  return t;
}

base::Result<oauth2::Token> withProfileTokenSource::Token(const base::Context& ctx) {
  auto t = tokenSource_->Token(ctx);
  if (!t) return t;
  return WithParsedProfile(*t, *profileParser_);
}

base::Result<oauth2::Token> errorWrapperTokenSource::Token(const base::Context& ctx) {
  auto t = inner_->Token(ctx);
  if (t) return t;
  return ClassifyError(t.error());
}

base::Result<oauth2::Token> retrySource::Token(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  bool held = false;
  // The channel serves as a lock: a completed send takes it and the receive in Release gives it
  // back. Unlike a mutex, the wait ends when the context does.
  base::Select(base::OnSend(mux_, base::Unit{}, [&](base::Error err) { held = !err; }), base::OnDone(ctx));
  if (!held) return ctx.Err() ? ctx.Err() : base::New("token retry: lock lost");
  // Gives the lock back on every return path below.
  struct Release {
    base::Chan<base::Unit> mux;
    ~Release() {
      std::optional<base::Unit> u;
      (void)mux.TryRecv(&u);
    }
  } release{mux_};

  // Only rate-limit errors are retried; a different error ends the run.
  std::vector<base::retry::Option> opts{
      base::retry::Attempts(retries_),
      base::retry::Delay(std::chrono::seconds(4)),
      base::retry::DelayType(base::retry::BackOffDelay),
      base::retry::MaxDelay(std::chrono::seconds(15)),
      base::retry::MaxJitter(std::chrono::milliseconds(100)),
      base::retry::LastErrorOnly(true),
      base::retry::RetryIf([](const base::Error& err) { return IsAuth0RateLimitError(err); }),
      base::retry::OnRetry([](unsigned attempt, const base::Error& err) {
        logs::Logger().Warn("Failed to obtain a token, retrying...", "attempt", attempt, "err", err);
      }),
      base::retry::WithClock(clock_),
  };
  if (jitter_) opts.push_back(base::retry::JitterSource(jitter_));
  base::retry::Config cfg;
  for (auto& o : opts) o(cfg);

  std::optional<oauth2::Token> got;
  base::Error err = base::retry::Run(ctx, cfg, [&]() -> base::Error {
    auto t = inner_->Token(ctx);
    if (!t) return t.error();
    got = std::move(*t);
    return base::Error();
  });
  if (err) return err;
  // Set whenever Run reports no error, since the callback stores the token before it returns
  // success.
  return std::move(*got);
}

base::Result<oauth2::Token> fallbackTokenSource::Token(const base::Context& ctx) {
  const size_t n = sources_.size();
  for (size_t i = 0; i < n; ++i) {
    auto t = sources_[i]->Token(ctx);
    if (t) return t;
    if (onError_) onError_(t.error(), sources_[i], i, n);
    // A transport error ends the search, so later sources are not asked.
    if (IsTransportError(t.error())) return t.error();
  }
  // Also reached with an empty list. The single errors have gone only to onError_.
  return base::WrapWithText(ErrPermanentAuthorization(),
                            ErrPermanentAuthorization().Message() + ": none of authorization sources can provide a token");
}

TokenSourcePtr withProfileTokenSourceQXC(TokenSourcePtr src, const Settings& settings) {
  return std::make_shared<withProfileTokenSource>(std::move(src),
                                                  std::make_shared<profileParserQXC>(settings.web_url));
}

TokenSourcePtr withProfileTokenSourceVelkorDesktop(TokenSourcePtr src, const std::string& org_name,
                                                   const Settings& settings) {
  return std::make_shared<withProfileTokenSource>(
      std::move(src), std::make_shared<profileParserVelkorDesktop>(org_name, settings.hub_url));
}

}  // namespace agent::token
