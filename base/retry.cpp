/*
 * Turns a list of options into a Config and drives the retry loop from it. An option is a closure
 * that stores its value when applied, so a later one overrides an earlier one. Run calls the
 * function, decides from the Config whether to go on, and sleeps for NextDelay between attempts on
 * the configured clock.
 */
#include "base/retry.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace base::retry {

Option Attempts(unsigned n) {
  return [n](Config& c) { c.attempts = n; };
}
Option Delay(Duration d) {
  return [d](Config& c) { c.delay = d; };
}
Option DelayType(DelayKind kind) {
  return [kind](Config& c) { c.delay_type = kind; };
}
Option MaxDelay(Duration d) {
  return [d](Config& c) { c.max_delay = d; };
}
Option MaxJitter(Duration d) {
  return [d](Config& c) { c.max_jitter = d; };
}
Option LastErrorOnly(bool only) {
  return [only](Config& c) { c.last_error_only = only; };
}
Option RetryIf(std::function<bool(const Error&)> pred) {
  return [pred = std::move(pred)](Config& c) { c.retry_if = pred; };
}
Option OnRetry(std::function<void(unsigned, const Error&)> fn) {
  return [fn = std::move(fn)](Config& c) { c.on_retry = fn; };
}
Option JitterSource(std::function<Duration(Duration)> fn) {
  return [fn = std::move(fn)](Config& c) { c.jitter = fn; };
}
Option WithClock(Clock& clock) {
  return [p = &clock](Config& c) { c.clock = p; };
}

namespace {

// Long enough to mean "for ever", short enough that adding it to any clock
// reading cannot overflow.
constexpr Duration kLongestWait{int64_t{1} << 62};

// Requires max > 0, or the distribution's range would be empty. The generator is per thread, so
// concurrent retries need no lock.
Duration DefaultJitter(Duration max) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
  return Duration(dist(gen));
}

}  // namespace

Duration NextDelay(const Config& cfg, unsigned n) {
  Duration d = std::clamp(cfg.delay, Duration(0), kLongestWait);
  if (cfg.delay_type == BackOffDelay) {
    // Doubling a value below 2^62 stays below 2^63, so it cannot overflow. Stopping at the limit
    // or at zero keeps a huge n from looping billions of times.
    for (unsigned i = 0; i < n && d < kLongestWait && d > Duration(0); ++i) d = std::min(d * 2, kLongestWait);
  }
  if (cfg.max_jitter > Duration(0)) {
    Duration j = cfg.jitter ? cfg.jitter(cfg.max_jitter) : DefaultJitter(cfg.max_jitter);
    j = std::clamp(j, Duration(0), std::min(cfg.max_jitter, kLongestWait));
    // Tested by subtraction because 2^62 + 2^62 would overflow int64_t.
    d = d > kLongestWait - j ? kLongestWait : d + j;
  }
  if (cfg.max_delay > Duration(0) && d > cfg.max_delay) d = cfg.max_delay;
  return std::min(d, kLongestWait);
}

std::string AttemptsError::Text() const {
  std::string out = "All attempts fail:";
  for (size_t i = 0; i < errs_.size(); ++i) out += fmt::format("\n#{}: {}", i + 1, errs_[i].Message());
  return out;
}

Error Run(const Context& ctx, const Config& cfg, const std::function<Error()>& fn) {
  const bool unlimited = cfg.attempts == 0;
  const bool keep_all = !cfg.last_error_only && !unlimited;
  std::vector<Error> errs;
  Error last;
  for (unsigned n = 0;; ++n) {
    if (Error done = ctx.Err()) return done;
    Error err = fn();
    if (!err) return Error();
    last = err;
    if (keep_all) errs.push_back(err);
    if (cfg.retry_if && !cfg.retry_if(err)) break;
    if (cfg.on_retry) cfg.on_retry(n, err);
    // Checked before the sleep, so no wait follows the last attempt, but after on_retry, which
    // therefore sees that attempt too. With attempts = 3 the loop ends at n = 2.
    if (!unlimited && n + 1 >= cfg.attempts) break;
    if (Error done = Sleep(ctx, NextDelay(cfg, n), *cfg.clock)) return done;
  }
  if (!keep_all) return last;
  return Make<AttemptsError>(std::move(errs));
}

}  // namespace base::retry
