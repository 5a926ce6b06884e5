// Percent-encoding as Go's net/url does it: QueryEscape for a query key or
// value (space becomes "+"), PathEscape for one path segment, and their
// inverses.
//
//   url::QueryEscape("a b&c")          // "a+b%26c"
//   auto s = url::PathUnescape("x%2Fy"); // Result: "x/y"
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::url {

// The parts of a URL, each with its own set of bytes left as they are.
enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Escapes the bytes of s that the part does not allow (upper-case hex).
std::string Escape(std::string_view s, Encoding mode);
// True when Escape would leave s as it is.
bool KeepsAll(std::string_view s, Encoding mode);
// Decodes %XX escapes (and "+" as a space in a query component). Fails with
// `invalid URL escape "%zz"`, or for a host with `invalid character " " in
// host name`.
[[nodiscard]] Result<std::string> Unescape(std::string_view s, Encoding mode);

std::string QueryEscape(std::string_view s);
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// True when s is a valid escaped form for the part (Go's validEncoded).
bool ValidEncoded(std::string_view s, Encoding mode);

}  // namespace base::url
