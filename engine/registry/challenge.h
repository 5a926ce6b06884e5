// WWW-Authenticate challenges of a registry: how a 401 answer (or the
// registry's ping) says to authenticate, e.g.
// `Bearer realm="https://auth.example/token",service="registry.example"`.
//
//   for (const auto& c : registry::parseAuthHeader(resp->header))
//     if (c.Scheme == "bearer") realm = c.Parameters["realm"];
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/header.h"

namespace engine::registry {

struct Challenge {
  // Lower case: "basic", "bearer".
  std::string Scheme;
  // Lower-case parameter names to their values as written.
  std::map<std::string, std::string> Parameters;

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// One challenge per WWW-Authenticate value that names a scheme, in order;
// none gives an empty list. A value is read up to its first malformed part
// (a second challenge in the same value ends it), keeping what came before.
std::vector<Challenge> parseAuthHeader(const base::http::Header& header);

// One header value: the scheme (lower case; empty when the value does not
// start with one) and its parameters.
std::pair<std::string, std::map<std::string, std::string>> parseValueAndParams(std::string_view header);

// A token, or a quoted string with its escapes undone, and the text after
// it. An unterminated quoted string gives an empty value and rest.
std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s);

// The octet table: bit 1 marks token characters, bit 2 space characters.
inline constexpr unsigned char isToken = 1;
inline constexpr unsigned char isSpace = 2;
const unsigned char* octetTypes();

// Default ports by scheme ("http" "80", "https" "443").
const std::map<std::string, std::string>& defaultPorts();

}  // namespace engine::registry
