// The error kinds of the lease service client. Each is a type, found
// anywhere in a wrap chain with base::As, whatever wraps it (the request
// builder's step prefix included):
//
//   if (base::As<lease::NoLeaseAvailableError>(err)) tryAnotherZone();   // any zone
//   if (auto* d = base::As<lease::LeaseDeniedError>(err)) show(d->Reason);
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"

namespace agent::lease {

// Obtain answered 401.
class UnauthorizedForLeaseError : public base::ErrorNode {
 public:
  std::string Text() const override { return "unauthorized to call the service"; }
};

// Obtain or extension answered 402.
class LeaseDeniedError : public base::ErrorNode {
 public:
  LeaseDeniedError(std::string short_reason, std::string reason)
      : ShortReason(std::move(short_reason)), Reason(std::move(reason)) {}
  std::string Text() const override { return "access denied: " + ShortReason; }
  std::string ShortReason;
  std::string Reason;
};

// Obtain or ingestion answered 403 "Client too old".
class OutdatedClientVersionError : public base::ErrorNode {
 public:
  std::string Text() const override { return "client version too old and not supported, please upgrade"; }
};

// Obtain or extension answered 410.
class NoLeaseFoundError : public base::ErrorNode {
 public:
  std::string Text() const override { return "worker not found"; }
};

// Obtain answered 429.
class TooManyConcurrentLeasesError : public base::ErrorNode {
 public:
  std::string Text() const override { return "too many concurrent requests"; }
};

// Obtain answered 503. Found as a kind whatever its zone: As gives any
// NoLeaseAvailableError.
class NoLeaseAvailableError : public base::ErrorNode {
 public:
  explicit NoLeaseAvailableError(std::string zone) : zone(std::move(zone)) {}
  std::string Text() const override { return "no worker available in " + zone; }
  std::string zone;
};

// A failure after which obtaining must stop; its text is the wrapped
// error's.
class PermanentLeaseObtainError : public base::ErrorNode {
 public:
  explicit PermanentLeaseObtainError(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

// Made by the lease actor when its zones and attempts are used up.
class TooManyContactAttemptsError : public base::ErrorNode {
 public:
  std::string Text() const override { return "reached max endpoint contact attempts"; }
};

}  // namespace agent::lease
