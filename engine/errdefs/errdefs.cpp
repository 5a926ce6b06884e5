/*
 * Creates the shared error values of ten kinds, tests errors for a kind and marks existing errors
 * with one. A shared value is built on first use and takes its text from the kind's name. The
 * tests leave the search through wrapped errors to base::IsKind. The two Wrap functions add a node
 * that answers for the new kind and keeps the text of the error it holds.
 */
#include "engine/errdefs/errdefs.h"

namespace engine::errdefs {

const base::Error& ErrInvalidArgument() {
  // Allocated once and not freed, so the reference stays valid during static destruction; the same
  // holds for the values below.
  static const base::Error& e = *new base::Error(base::New(kInvalidParameter, kInvalidParameter.name));
  return e;
}
const base::Error& ErrUnauthorized() {
  static const base::Error& e = *new base::Error(base::New(kUnauthorized, kUnauthorized.name));
  return e;
}
const base::Error& ErrPermissionDenied() {
  static const base::Error& e = *new base::Error(base::New(kPermissionDenied, kPermissionDenied.name));
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error& e = *new base::Error(base::New(kNotFound, kNotFound.name));
  return e;
}
const base::Error& ErrConflict() {
  static const base::Error& e = *new base::Error(base::New(kConflict, kConflict.name));
  return e;
}
const base::Error& ErrFailedPrecondition() {
  static const base::Error& e = *new base::Error(base::New(kFailedPrecondition, kFailedPrecondition.name));
  return e;
}
const base::Error& ErrResourceExhausted() {
  static const base::Error& e = *new base::Error(base::New(kResourceExhausted, kResourceExhausted.name));
  return e;
}
const base::Error& ErrInternal() {
  static const base::Error& e = *new base::Error(base::New(kInternal, kInternal.name));
  return e;
}
const base::Error& ErrNotImplemented() {
  static const base::Error& e = *new base::Error(base::New(kNotImplemented, kNotImplemented.name));
  return e;
}
const base::Error& ErrUnavailable() {
  static const base::Error& e = *new base::Error(base::New(kUnavailable, kUnavailable.name));
  return e;
}

// Built anew on each call, since the text carries the status; IsUnknown holds for the result.
base::Error ErrUnknownStatus(int status) { return base::New(kUnknown, fmt::format("unexpected status {}", status)); }

bool IsInvalidParameter(const base::Error& err) { return base::IsKind(err, kInvalidParameter); }
bool IsUnauthorized(const base::Error& err) { return base::IsKind(err, kUnauthorized); }
bool IsPermissionDenied(const base::Error& err) { return base::IsKind(err, kPermissionDenied); }
bool IsNotFound(const base::Error& err) { return base::IsKind(err, kNotFound); }
bool IsConflict(const base::Error& err) { return base::IsKind(err, kConflict); }
bool IsFailedPrecondition(const base::Error& err) { return base::IsKind(err, kFailedPrecondition); }
bool IsResourceExhausted(const base::Error& err) { return base::IsKind(err, kResourceExhausted); }
bool IsInternal(const base::Error& err) { return base::IsKind(err, kInternal); }
bool IsNotImplemented(const base::Error& err) { return base::IsKind(err, kNotImplemented); }
bool IsUnavailable(const base::Error& err) { return base::IsKind(err, kUnavailable); }
bool IsUnknown(const base::Error& err) { return base::IsKind(err, kUnknown); }
bool IsCancelled(const base::Error& err) { return base::IsKind(err, kCancelled); }

base::Error WrapNotFound(const base::Error& err) {
  // Success must stay success, so an empty error gets no node. An error that is already not found
  // gets no second layer.
  if (!err || IsNotFound(err)) return err;
  // The held error stays reachable through Unwrap, so a conflict marked here answers to both
  // IsConflict and IsNotFound.
  return base::Make<errNotFound>(err);
}

base::Error WrapCancelled(const base::Error& err) {
  // An error marked not found but not cancelled passes this check and gains a second node, so both
  // kinds then hold.
  if (!err || IsCancelled(err)) return err;
  return base::Make<errCancelled>(err);
}

}  // namespace engine::errdefs
