// Retrying a failing call with waits between attempts: a fixed or doubling
// delay, random jitter, a cap, a predicate for errors worth retrying, a
// callback after each failure, and the context's end cutting a wait short.
//
//   base::Error err = base::retry::Do(ctx, [&] { return Dial(); },
//       base::retry::Attempts(5), base::retry::Delay(100ms),
//       base::retry::DelayType(base::retry::BackOffDelay),
//       base::retry::MaxDelay(1s), base::retry::LastErrorOnly(true));
//
// Options apply in order over the defaults: 10 attempts, a back-off delay
// from 100 ms, jitter below 100 ms, no cap, every error retried, every
// attempt's error reported, the real clock.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace base::retry {

enum DelayKind {
  FixedDelay,    // every wait is the delay
  BackOffDelay,  // the wait after failed attempt n (from 0) is delay * 2^n
};

struct Config {
  unsigned attempts = 10;  // 0: without limit, until the context ends
  Duration delay = std::chrono::milliseconds(100);
  DelayKind delay_type = BackOffDelay;
  Duration max_delay{0};  // cap on a whole wait, jitter included; 0: none
  Duration max_jitter = std::chrono::milliseconds(100);  // 0: no jitter
  bool last_error_only = false;
  std::function<bool(const Error&)> retry_if;                 // empty: retry all
  std::function<void(unsigned attempt, const Error&)> on_retry;  // empty: none
  std::function<Duration(Duration max)> jitter;  // empty: a pseudo-random source
  Clock* clock = &RealClock();
};

using Option = std::function<void(Config&)>;

Option Attempts(unsigned n);
Option Delay(Duration d);
Option DelayType(DelayKind kind);
Option MaxDelay(Duration d);
Option MaxJitter(Duration d);
// True: the failure is the last attempt's error alone. False: an
// AttemptsError listing every attempt's error. Without an attempt limit
// only the last error is kept either way (the list would grow without end).
Option LastErrorOnly(bool only);
// An error for which pred is false ends the retries at once, without the
// on-retry callback.
Option RetryIf(std::function<bool(const Error&)> pred);
// Called after each failed attempt that may be retried, the last one
// included, with the attempt's number counted from 0.
Option OnRetry(std::function<void(unsigned attempt, const Error&)> fn);
// The jitter source: given the maximum, returns an extra wait in [0, max).
Option JitterSource(std::function<Duration(Duration max)> fn);
Option WithClock(Clock& clock);

// The wait after failed attempt n (counted from 0) under cfg. Never
// negative; saturates instead of overflowing (at about 146 years).
Duration NextDelay(const Config& cfg, unsigned n);

// The failure that lists every attempt's error:
// "All attempts fail:\n#1: first\n#2: second". Is/IsKind/As see every member.
class AttemptsError : public ErrorNode {
 public:
  explicit AttemptsError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return errs_; }
  const std::vector<Error>& errors() const { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Runs fn until it succeeds, a non-retryable error comes, the attempts run
// out or ctx ends. The end of ctx (found before an attempt or during a
// wait) gives ctx's error alone.
[[nodiscard]] Error Run(const Context& ctx, const Config& cfg, const std::function<Error()>& fn);

template <typename... Opts>
Config MakeConfig(Opts&&... opts) {
  Config cfg;
  (std::forward<Opts>(opts)(cfg), ...);
  return cfg;
}

// Do(ctx, fn, options...): fn returns base::Error or base::Result<T>; Do
// returns the same type, with the value of the attempt that succeeded.
template <typename F, typename... Opts>
[[nodiscard]] auto Do(const Context& ctx, F&& fn, Opts&&... opts) {
  Config cfg = MakeConfig(std::forward<Opts>(opts)...);
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_same_v<R, Error>) {
    return Run(ctx, cfg, std::function<Error()>(std::ref(fn)));
  } else {
    std::optional<R> out;
    Error err = Run(ctx, cfg, [&]() -> Error {
      R r = fn();
      if (!r.ok()) return r.error();
      out.emplace(std::move(r));
      return Error();
    });
    if (err) return R(err);
    return std::move(*out);
  }
}

}  // namespace base::retry
