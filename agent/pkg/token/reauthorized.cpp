/*
 * Trades the delegate's sign-in for another token by a POST to the exchange address, through a
 * client set up with the delegate for authorization. Token runs Exchange in a retry loop and sorts
 * the final error: a rejected sign-in is not retried, a cancelled context is passed back without a
 * warning, and a 5xx answer becomes a transport error. NewReauthorizedSource puts this source at
 * the bottom of a chain of further token sources.
 */
#include "agent/pkg/token/reauthorized.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <typeinfo>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/transport/transport.h"
#include "base/json/codec.h"
#include "base/retry.h"
#include "base/timefmt.h"

namespace agent::token {

namespace {

// 1 MiB, the bound given when reading a successful answer into memory.
constexpr size_t kMaxAnswer = 1 << 20;

// A 5xx answer of the exchange: the service, not the sign-in, failed.
constexpr base::Kind kUnexpectedStatus{"exchange unexpected status"};

struct reauthorizedToken {
  std::string access_token;
  std::string expiry;  // RFC 3339; empty: never expires
  std::optional<WithProfile> profile;
};
QV_JSON_RECORD(reauthorizedToken, QV_FIELD(access_token, "access_token"), QV_FIELD(expiry, "expiry"),
               QV_FIELD(profile, "profile"));

// The delegate's type as the logs name it.
std::string TypeName(const TokenSourcePtr& src) {
  if (!src) return "<nil>";
  // typeid needs the object, not the pointer, to name the class actually behind the interface.
  const auto& obj = *src;
  const char* raw = typeid(obj).name();
  int status = 0;
  // The demangled text is allocated with malloc, so it is copied into name before the free. On
  // failure d is null, the raw name is used and the free does nothing.
  char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : raw;
  std::free(d);
  return name;
}

}  // namespace

// client_ is built from the member delegate, as the parameter has been moved from by then. This
// needs delegate to be declared before client_ in the class, since members are initialized in
// order of declaration.
reauthorizedSource::reauthorizedSource(std::string url, TokenSourcePtr delegate_source, const Settings& settings)
    : URL(std::move(url)),
      delegate(std::move(delegate_source)),
      client_(transport::New(transport::WithAuth(delegate))),
      clock_(settings.clock ? *settings.clock : base::RealClock()),
      jitter_(settings.jitter) {}

base::Result<oauth2::Token> reauthorizedSource::Exchange(const base::Context& ctx) const {
  auto req = base::http::NewRequest(ctx, "POST", URL);
  if (!req) return req.error();
  auto resp = client_.Do(*req);
  if (!resp) return resp.error();
  const auto& r = *resp;
  if (r->status >= 400) {
    (void)base::ReadAllLimited(*r->body, 512);
    r->body->Close().Ignore();
    // The error chosen here steers Token: a 503 is tried again and may end as a transport error,
    // while a 401 or any other 4xx is permanent and ends the loop.
    if (r->status >= 500) return base::New(kUnexpectedStatus, fmt::format("unexpected status: {}", r->status));
    return base::WrapWithText(ErrPermanentAuthorization(), fmt::format("{}: token rejected with status: {}",
                                                                       ErrPermanentAuthorization().Message(),
                                                                       r->status));
  }
  auto body = base::ReadAllLimited(*r->body, kMaxAnswer);
  // Closed before the read error is checked, so that a failed read releases the body too.
  r->body->Close().Ignore();
  if (!body) return base::Wrap(body.error(), "read exchange answer");
  reauthorizedToken answer;
  if (auto err = base::json::Unmarshal(*body, &answer)) return base::Wrap(err, "decode exchange answer");
  oauth2::Token t;
  t.AccessToken = answer.access_token;
  if (!answer.expiry.empty()) {
    auto exp = base::ParseRFC3339(answer.expiry);
    if (!exp) return base::Wrap(exp.error(), "decode exchange answer");
    t.Expiry = *exp;
  }
  // Without a profile in the answer the empty one is stored. It has no subject, so GetProfile
  // reports false and WithParsedProfile would still parse the claims.
  t.extras.emplace(kProfileExtra, answer.profile ? *answer.profile : WithProfile{});
  return t;
}

base::Result<oauth2::Token> reauthorizedSource::Token(const base::Context& ctx) {
  const std::string source = TypeName(delegate);
  // Permanent errors are the one kind RetryIf refuses; failed connections, 5xx answers and answers
  // that don't decode use up the attempts.
  base::retry::Config cfg = base::retry::MakeConfig(
      base::retry::Attempts(kExchangeAttempts), base::retry::Delay(std::chrono::milliseconds(100)),
      base::retry::DelayType(base::retry::BackOffDelay), base::retry::MaxJitter(std::chrono::milliseconds(100)),
      base::retry::LastErrorOnly(true),
      base::retry::RetryIf([](const base::Error& err) { return !IsPermanentAuthorizationError(err); }),
      base::retry::OnRetry([&source](unsigned attempt, const base::Error& err) {
        logs::Logger().Debug("Error reauthorizing token", "err", err, "attempt", attempt + 1, "source", source);
      }),
      base::retry::WithClock(clock_));
  if (jitter_) cfg.jitter = jitter_;

  std::optional<oauth2::Token> got;
  base::Error err = base::retry::Run(ctx, cfg, [&]() -> base::Error {
    auto t = Exchange(ctx);
    if (!t) return t.error();
    // Assigned just before the one return without an error, so got holds a token whenever err is
    // empty.
    got = std::move(*t);
    return base::Error();
  });
  if (!err) return std::move(*got);
  // A caller that cancels or runs out of time gets its own context's error back, with no warning
  // logged, as the exchange itself isn't to blame.
  if (ctx.Err() && base::Is(err, ctx.Err())) return err;
  logs::Logger().Warn("Failed to reauthorize token", "source", source, "err", err);
  // An outage must not sign the user out: report it as the service being
  // out of reach, which callers retry later.
  if (base::IsKind(err, kUnexpectedStatus)) return NewTransportError(base::Wrap(err, "token exchange"));
  return err;
}

// Builds the chain from the inside out: the exchange, then profiles, then error wrapping, with
// reuse outermost. A new token thus passes the profile and error layers before it reaches the
// reuse layer, so moving a layer changes what the ones outside it see.
TokenSourcePtr NewReauthorizedSource(TokenSourcePtr delegate, const Settings& settings) {
  TokenSourcePtr chain = std::make_shared<reauthorizedSource>(settings.api_url + "/velkor/token", std::move(delegate),
                                                              settings);
  chain = withProfileTokenSourceQXC(std::move(chain), settings);
  chain = std::make_shared<errorWrapperTokenSource>(std::move(chain));
  return std::make_shared<reuseTokenSource>(std::move(chain), settings.clock ? *settings.clock : base::RealClock());
}

}  // namespace agent::token
