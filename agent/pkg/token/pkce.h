// The random values of one browser sign-in: the PKCE verifier with its S256
// challenge, and the state that ties the callback to the request. All of it
// comes from the system's cryptographic random source.
//
//   auto pkce = token::NewPKCE();              // verifier stays here
//   if (!pkce) return base::Wrap(pkce.error(), "creating ... pkce");
//   query.Set("code_challenge", pkce->challenge);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::token {

// Thread-safety: a plain value; any task may read one nobody changes. The
// functions below may be called from any task at once.
struct PKCE {
  std::string verifier;   // 50 to 126 unreserved characters
  std::string challenge;  // base64url (no padding) of the verifier's SHA-256
  std::string method = "S256";
};

// A new verifier and its challenge. Fails with "pkce verifier: verifier rnd
// range: ..." or "pkce verifier: verifier rnd letters: ..." when the random
// source does.
[[nodiscard]] base::Result<PKCE> NewPKCE();

// The S256 challenge of verifier.
std::string S256Challenge(std::string_view verifier);

// n lower-case hexadecimal digits from n/2 random bytes (n even). Fails
// with "random <n>: ..." when the random source does.
[[nodiscard]] base::Result<std::string> RandomHex(size_t n);

}  // namespace agent::token
