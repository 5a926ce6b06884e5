/*
 * Gives each meaningful helper answer its error kind, a constructor and two ways to recognise it:
 * from an error by type, or from raw output by text. A helper process answers in text, so a
 * message test can pick the matching typed error, which callers then recognise through the type
 * test.
 */
#include "engine/cli/config/credentials/client/errors.h"

#include "base/strings.h"
#include "engine/errdefs/errdefs.h"

namespace engine::cli::config::credentials::client {
// Kinds are compared by address, so only the very same kind object matches.
bool errCredentialsNotFound::HasKind(const base::Kind& k) const { return &k == &engine::errdefs::kNotFound; }
bool errCredentialsMissingServerURL::HasKind(const base::Kind& k) const {
  return &k == &engine::errdefs::kInvalidParameter;
}
bool errCredentialsMissingUsername::HasKind(const base::Kind& k) const {
  return &k == &engine::errdefs::kInvalidParameter;
}

base::Error NewErrCredentialsNotFound() { return base::Make<errCredentialsNotFound>(); }
base::Error NewErrCredentialsMissingServerURL() { return base::Make<errCredentialsMissingServerURL>(); }
base::Error NewErrCredentialsMissingUsername() { return base::Make<errCredentialsMissingUsername>(); }

// The search is by type, so another error that merely has the same wording does not match.
bool IsErrCredentialsNotFound(const base::Error& err) { return base::As<errCredentialsNotFound>(err) != nullptr; }
bool IsCredentialsMissingServerURL(const base::Error& err) {
  return base::As<errCredentialsMissingServerURL>(err) != nullptr;
}
bool IsCredentialsMissingUsername(const base::Error& err) {
  return base::As<errCredentialsMissingUsername>(err) != nullptr;
}

// White space around the message is dropped, but extra words before or after it prevent a match.
bool IsErrCredentialsNotFoundMessage(std::string_view out) { return base::TrimSpace(out) == errCredentialsNotFoundMessage; }
bool IsCredentialsMissingServerURLMessage(std::string_view out) {
  return base::TrimSpace(out) == errCredentialsMissingServerURLMessage;
}
bool IsCredentialsMissingUsernameMessage(std::string_view out) {
  return base::TrimSpace(out) == errCredentialsMissingUsernameMessage;
}

}  // namespace engine::cli::config::credentials::client
