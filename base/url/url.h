// URL: a parsed URL with Go's net/url rules (absolute URLs, "unix:///x.sock",
// "tcp://localhost:2375", relative references like "/a/b?c=d"), written back
// with String() and resolved against a base for redirects.
//
//   auto u = base::url::Parse("https://user:pw@[::1]:8443/a%20b?x=1#f");
//   if (!u) return u.error();          // `parse "...": invalid port ":x" after host`
//   u->host == "::1"; u->port == "8443"; u->path == "/a b"; u->Redacted();
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url/escape.h"
#include "base/url/path.h"
#include "base/url/values.h"

namespace base::url {

// The user name and optional password of a URL.
class Userinfo {
 public:
  Userinfo() = default;
  Userinfo(std::string username, std::optional<std::string> password)
      : username_(std::move(username)), password_(std::move(password)) {}
  const std::string& Username() const { return username_; }
  const std::optional<std::string>& Password() const { return password_; }
  // "user:password", escaped as in a URL.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;

 private:
  std::string username_;
  std::optional<std::string> password_;
};

Userinfo User(std::string username);
Userinfo UserPassword(std::string username, std::string password);

// Whether s holds a byte below 0x20 or DEL, which no URL may carry.
bool HasControlByte(std::string_view s);

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of "mailto:x@y" (encoded)
  std::optional<Userinfo> user;
  std::string host;  // without port; an IPv6 address without brackets
  std::string port;  // digits, or empty
  std::string path;  // decoded
  // The encoded path as given, kept only when it differs from the default
  // encoding of path ("/a%2Fb").
  std::string raw_path;
  bool omit_host = false;    // "scheme:/path": no "//" before the path
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // encoded, without "?"
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // encoded, kept only when it differs from the default

  // The URL text: scheme://user@host:port/path?query#fragment.
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;
  std::string Hostname() const { return host; }
  std::string Port() const { return port; }
  // The host and port as one text: "example.com:80", "[::1]:2375", "[::1]".
  std::string HostPort() const;
  // The path and query for a request line: "/a%20b?x=1" ("/" for an empty path).
  std::string RequestURI() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The query parsed, dropping malformed pairs.
  Values Query() const;

  // Sets path from its encoded form (raw_path kept when needed). Fails on a
  // bad escape and leaves the URL unchanged.
  [[nodiscard]] Error SetEscapedPath(std::string_view p);
  // Parses ref and resolves it against this URL (a Location header).
  [[nodiscard]] Result<URL> Parse(std::string_view ref) const;
  // ref resolved against this URL as a base (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
  // The URL with the elements (encoded path parts) joined to its path and
  // ".." / "." removed; a trailing slash of the last element stays.
  URL JoinPath(const std::vector<std::string_view>& elems) const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses a URL or relative reference. Fails with `parse "text": cause`,
// causes being "missing protocol scheme", "invalid port \":x\" after host",
// "invalid URL escape \"%zz\"", "net/url: invalid control character in URL",
// "first path segment in URL cannot contain colon", "missing ']' in host",
// "net/url: invalid userinfo", "invalid IPv6 address \"x\"".
[[nodiscard]] Result<URL> Parse(std::string_view raw);
// Parses the target of an HTTP request line: an absolute URL or a path
// ("*" too); no fragment is split off. Fails as Parse, also with
// "invalid URI for request" and "empty url".
[[nodiscard]] Result<URL> ParseRequestURI(std::string_view raw);
// The two above, filling *out in place (no URL is moved); *out is left
// unspecified on an error.
[[nodiscard]] Error ParseInto(std::string_view raw, URL* out);
[[nodiscard]] Error ParseRequestURIInto(std::string_view raw, URL* out);
// base parsed, with the elements joined to its path (see URL::JoinPath).
[[nodiscard]] Result<std::string> JoinPath(std::string_view base, const std::vector<std::string_view>& elems);

}  // namespace base::url
