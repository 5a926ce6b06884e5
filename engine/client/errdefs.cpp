/*
 * Turns an engine answer's HTTP status into one of the shared error kinds and attaches it to an
 * existing error, so callers test the kind and not the number.
 */
#include "engine/client/errdefs.h"

namespace engine::client {

const base::Kind& KindFromStatusCode(int status) {
  switch (status) {
    case 400:
      return kInvalidParameter;
    case 401:
      return kUnauthorized;
    case 403:
      return kPermissionDenied;
    case 404:
      return kNotFound;
    case 409:
      return kConflict;
    case 412:
      return kFailedPrecondition;
    case 429:
      return kResourceExhausted;
    case 500:
      return kInternal;
    case 501:
      return kNotImplemented;
    case 503:
      return kUnavailable;
    default:
      // Also reached by success codes: 200 gives kUnknown.
      return kUnknown;
  }
}

base::Error httpErrorFromStatusCode(const base::Error& err, int status) {
  if (!err) return err;
  return base::Make<httpError>(err, KindFromStatusCode(status), status);
}

}  // namespace engine::client
