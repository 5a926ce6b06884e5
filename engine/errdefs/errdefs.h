// Kinds of engine failures (not found, conflict, ...) and the tests for
// them, in a component of their own so that the API records, the CLI
// configuration and the client all mark errors with the same kinds without
// depending on one another. A kind is found anywhere in an error's wrap
// chain, so callers test the kind and never compare texts:
//
//   if (errdefs::IsNotFound(err)) return nullptr;           // through any Wrap
//   return errdefs::WrapNotFound(base::New("context not found"));
#pragma once

#include <string>

#include "base/errors.h"

namespace engine::errdefs {

// Each kind's name is the text of its kind value (see the Err* values).
inline const base::Kind kInvalidParameter{"invalid argument"};
inline const base::Kind kUnauthorized{"unauthorized"};
inline const base::Kind kPermissionDenied{"permission denied"};
inline const base::Kind kNotFound{"not found"};
inline const base::Kind kConflict{"conflict"};
inline const base::Kind kFailedPrecondition{"failed precondition"};
inline const base::Kind kResourceExhausted{"resource exhausted"};
inline const base::Kind kInternal{"internal"};
inline const base::Kind kNotImplemented{"not implemented"};
inline const base::Kind kUnavailable{"unavailable"};
// An error status without a kind of its own; httpError keeps the status.
inline const base::Kind kUnknown{"unknown"};
inline const base::Kind kCancelled{"cancelled"};

// The kinds' own values, for messages that name the kind first
// ("invalid argument: invalid platform: ..."); each is of its kind.
const base::Error& ErrInvalidArgument();
const base::Error& ErrUnauthorized();
const base::Error& ErrPermissionDenied();
const base::Error& ErrNotFound();
const base::Error& ErrConflict();
const base::Error& ErrFailedPrecondition();
const base::Error& ErrResourceExhausted();
const base::Error& ErrInternal();
const base::Error& ErrNotImplemented();
const base::Error& ErrUnavailable();
// "unexpected status 502", of the Unknown kind.
base::Error ErrUnknownStatus(int status);

// Kind tests; each looks through every layer of wrapping and joining.
bool IsInvalidParameter(const base::Error& err);
bool IsUnauthorized(const base::Error& err);
bool IsPermissionDenied(const base::Error& err);
bool IsNotFound(const base::Error& err);
bool IsConflict(const base::Error& err);
bool IsFailedPrecondition(const base::Error& err);
bool IsResourceExhausted(const base::Error& err);
bool IsInternal(const base::Error& err);
bool IsNotImplemented(const base::Error& err);
bool IsUnavailable(const base::Error& err);
bool IsUnknown(const base::Error& err);
bool IsCancelled(const base::Error& err);

// An error marked not found: same text, unwraps to the error it holds.
class errNotFound : public base::ErrorNode {
 public:
  explicit errNotFound(base::Error err) : err(std::move(err)) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  bool HasKind(const base::Kind& k) const override { return &k == &kNotFound; }

  base::Error err;
};

// An error marked cancelled: same text, unwraps to the error it holds.
class errCancelled : public base::ErrorNode {
 public:
  explicit errCancelled(base::Error err) : err(std::move(err)) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  bool HasKind(const base::Kind& k) const override { return &k == &kCancelled; }

  base::Error err;
};

// Marks err as not found (or cancelled). Success, and an error already of
// that kind, come back unchanged.
base::Error WrapNotFound(const base::Error& err);
base::Error WrapCancelled(const base::Error& err);

}  // namespace engine::errdefs
