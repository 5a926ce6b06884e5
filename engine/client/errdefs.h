// Kinds of engine failures (not found, conflict, ...) and the tests for
// them. A kind is found anywhere in an error's wrap chain, so callers test
// the kind and never compare texts:
//
//   if (client::IsNotFound(err)) return nullptr;           // through any Wrap
//   return client::WrapNotFound(base::New("context not found"));
//
// The kinds are header-only constants, so the API types can mark their own
// errors with them without linking the client.
#pragma once

#include <string>

#include "base/errors.h"

namespace engine::client {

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

// An engine error answer: the text of err (which carries the engine's
// message), of the kind the HTTP status gave it.
class httpError : public base::ErrorNode {
 public:
  httpError(base::Error err, const base::Kind& errdef, int status)
      : err(std::move(err)), errdef(&errdef), status(status) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  bool HasKind(const base::Kind& k) const override { return &k == errdef; }

  base::Error err;
  const base::Kind* errdef;
  int status;  // the answer's HTTP status
};

// The kind an engine answer status stands for: 400 invalid argument, 401
// unauthorized, 403 permission denied, 404 not found, 409 conflict, 412
// failed precondition, 429 resource exhausted, 500 internal, 501 not
// implemented, 503 unavailable, anything else Unknown.
const base::Kind& KindFromStatusCode(int status);

// err as an httpError of the status's kind; success stays success.
base::Error httpErrorFromStatusCode(const base::Error& err, int status);

}  // namespace engine::client
