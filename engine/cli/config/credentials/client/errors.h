// The answers of a credential helper that mean something to its callers:
// no login for the address (of the not-found kind) and the two refusals of
// an incomplete record (of the invalid-parameter kind).
//
//   auto creds = client::Get(helper, url);
//   if (!creds && client::IsErrCredentialsNotFound(creds.error())) ...
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace engine::cli::config::credentials::client {

inline constexpr std::string_view errCredentialsNotFoundMessage = "credentials not found in native keychain";
inline constexpr std::string_view errCredentialsMissingServerURLMessage = "no credentials server URL";
inline constexpr std::string_view errCredentialsMissingUsernameMessage = "no credentials username";

class errCredentialsNotFound : public base::ErrorNode {
 public:
  std::string Text() const override { return std::string(errCredentialsNotFoundMessage); }
  bool HasKind(const base::Kind& k) const override;
};

class errCredentialsMissingServerURL : public base::ErrorNode {
 public:
  std::string Text() const override { return std::string(errCredentialsMissingServerURLMessage); }
  bool HasKind(const base::Kind& k) const override;
};

class errCredentialsMissingUsername : public base::ErrorNode {
 public:
  std::string Text() const override { return std::string(errCredentialsMissingUsernameMessage); }
  bool HasKind(const base::Kind& k) const override;
};

base::Error NewErrCredentialsNotFound();
base::Error NewErrCredentialsMissingServerURL();
base::Error NewErrCredentialsMissingUsername();

// Tests through any wrapping.
bool IsErrCredentialsNotFound(const base::Error& err);
bool IsCredentialsMissingServerURL(const base::Error& err);
bool IsCredentialsMissingUsername(const base::Error& err);

// True when a helper's output, trimmed of surrounding white space, is the
// message of that answer.
bool IsErrCredentialsNotFoundMessage(std::string_view out);
bool IsCredentialsMissingServerURLMessage(std::string_view out);
bool IsCredentialsMissingUsernameMessage(std::string_view out);

}  // namespace engine::cli::config::credentials::client
