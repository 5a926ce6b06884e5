// Reading a JWT in compact form (header.payload.signature, each base64url)
// without verifying its signature: the cloud service checks the tokens it
// is given; the program only reads what they claim about the account.
//
//   auto jwt = token::ParseSigned(text);
//   if (!jwt) return jwt.error();
//   auto claims = jwt->Claims();       // a JSON object
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace agent::token {

// Thread-safety: a plain value; any task may read one nobody changes.
struct SignedJWT {
  base::json::Value header;  // the protected header, an object with "alg"
  std::string payload;       // decoded, not yet read
  std::string signature;     // decoded, never checked

  // The payload read as a JSON object. Fails with "jwt: claims: ..." when it
  // is not JSON, or "jwt: claims are not a JSON object".
  [[nodiscard]] base::Result<base::json::Value> Claims() const;
};

// Splits and decodes compact. Fails, without quoting the text, with
// "jwt: compact form must have three parts", "jwt: header: illegal base64
// data at input byte N" (or payload, signature), "jwt: header is not a JSON
// object" or "jwt: header has no algorithm".
[[nodiscard]] base::Result<SignedJWT> ParseSigned(std::string_view compact);

}  // namespace agent::token
