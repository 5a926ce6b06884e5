/*
 * Rejects a session record at the first gap found, checking identifier, version, alpha path and
 * beta path in that order; version 0, the default, counts as unknown.
 */
#include "syncengine/session.h"

namespace syncengine {

base::Error Validate(const SessionState& s) {
  if (s.identifier.empty()) return base::New("invalid session state: empty session identifier");
  if (s.version == 0) return base::New("invalid session state: unknown session version");
  if (s.alpha.path.empty()) return base::New("invalid session state: alpha URL without path");
  if (s.beta.path.empty()) return base::New("invalid session state: beta URL without path");
  return base::Error();
}

}  // namespace syncengine
