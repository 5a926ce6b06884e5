// The engine's error kinds as the client uses them (engine/errdefs holds
// them), and the kind an engine answer's HTTP status stands for:
//
//   if (client::IsNotFound(err)) return nullptr;           // through any Wrap
//   return httpErrorFromStatusCode(err, resp.status);
#pragma once

#include <string>

#include "base/errors.h"
#include "engine/errdefs/errdefs.h"

namespace engine::client {

using errdefs::kInvalidParameter;
using errdefs::kUnauthorized;
using errdefs::kPermissionDenied;
using errdefs::kNotFound;
using errdefs::kConflict;
using errdefs::kFailedPrecondition;
using errdefs::kResourceExhausted;
using errdefs::kInternal;
using errdefs::kNotImplemented;
using errdefs::kUnavailable;
using errdefs::kUnknown;
using errdefs::kCancelled;
using errdefs::ErrInvalidArgument;
using errdefs::ErrUnauthorized;
using errdefs::ErrPermissionDenied;
using errdefs::ErrNotFound;
using errdefs::ErrConflict;
using errdefs::ErrFailedPrecondition;
using errdefs::ErrResourceExhausted;
using errdefs::ErrInternal;
using errdefs::ErrNotImplemented;
using errdefs::ErrUnavailable;
using errdefs::ErrUnknownStatus;
using errdefs::IsInvalidParameter;
using errdefs::IsUnauthorized;
using errdefs::IsPermissionDenied;
using errdefs::IsNotFound;
using errdefs::IsConflict;
using errdefs::IsFailedPrecondition;
using errdefs::IsResourceExhausted;
using errdefs::IsInternal;
using errdefs::IsNotImplemented;
using errdefs::IsUnavailable;
using errdefs::IsUnknown;
using errdefs::IsCancelled;
using errdefs::errNotFound;
using errdefs::errCancelled;
using errdefs::WrapNotFound;
using errdefs::WrapCancelled;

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
