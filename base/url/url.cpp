/*
 * Parses, prints and resolves URLs. Parsing cuts off the fragment, then the scheme, the query and
 * the authority, and hands what is left to SetEscapedPath. Path and fragment are stored decoded,
 * with the source spelling beside them only where default escaping would not reproduce it. String
 * and RequestURI go through EscapedPath, which uses that spelling only while it still decodes to
 * the current path. Resolving and joining work on escaped paths and return a new URL.
 */
#include "base/url/url.h"

#include <boost/url/ipv6_address.hpp>

#include "base/strings.h"

namespace base::url {

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "scheme:rest". A text that does not start like a scheme has none.
Error GetScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  *rest = raw;
  // Letters may stand anywhere, digits and "+-." only after the first byte, so "1a:b" has no
  // scheme. When no scheme is found, rest still holds the whole text.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return New("missing protocol scheme");
      *scheme = ToLower(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return Error();
    }
    return Error();  // not a scheme character: no scheme
  }
  return Error();
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A bare ":" passes, so "host:" has an empty port.
  for (char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// Looks at the text before decoding, so a space or a byte from 0x80 has to come escaped.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Brackets mark an IPv6 address, which is stored without them; HostPort puts them back when it
// sees a colon in the host.
Error ParseHost(std::string_view hp, std::string* host, std::string* port) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.rfind(']');
    if (close == std::string_view::npos) return New("missing ']' in host");
    std::string_view colon_port = hp.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port {} after host", Quote(colon_port));
    std::string_view inner = hp.substr(1, close - 1);
    // "%25" starts a zone ("fe80::1%25en0"), which may use any escapes.
    size_t zone = inner.find("%25");
    // Without a zone, substr(0, npos) takes the whole text. For "fe80::1%25en0" only "fe80::1" is
    // checked as an address, and the zone is added decoded, giving "fe80::1%en0".
    auto addr = Unescape(inner.substr(0, zone), Encoding::kHost);
    if (!addr) return addr.error();
    if (!boost::urls::parse_ipv6_address(boost::urls::string_view(addr->data(), addr->size())))
      return Errorf("invalid IPv6 address {}", Quote(*addr));
    *host = std::move(*addr);
    if (zone != std::string_view::npos) {
      auto z = Unescape(inner.substr(zone), Encoding::kZone);
      if (!z) return z.error();
      *host += *z;
    }
    *port = colon_port.empty() ? std::string() : std::string(colon_port.substr(1));
    return Error();
  }
  std::string_view name = hp;
  port->clear();
  // Go looks at the last colon only and keeps "a:b:80" as a host; a name
  // with a colon cannot be written back unbracketed, so it is refused here.
  if (size_t colon = hp.find(':'); colon != std::string_view::npos) {
    // For "a:b:80" this is ":b:80", which fails the digit test.
    std::string_view colon_port = hp.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port {} after host", Quote(colon_port));
    *port = std::string(colon_port.substr(1));
    name = hp.substr(0, colon);
  }
  auto h = Unescape(name, Encoding::kHost);
  if (!h) return h.error();
  *host = std::move(*h);
  return Error();
}

Error ParseAuthority(std::string_view authority, URL* u) {
  // The last "@" ends the userinfo, so "a@b@host" has the user "a@b".
  size_t at = authority.rfind('@');
  std::string_view hp = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto err = ParseHost(hp, &u->host, &u->port)) return err;
  if (at == std::string_view::npos) return Error();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return New("net/url: invalid userinfo");
  // The first colon ends the name: "a:b:c" has the password "b:c". Splitting before decoding keeps
  // an escaped "%3A" inside its own part.
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Encoding::kUserPassword);
  if (!name) return name.error();
  // No colon means no password, which differs from "name:" with an empty one; Userinfo::String
  // writes the colon only for the second.
  if (colon == std::string_view::npos) {
    u->user = User(std::move(*name));
    return Error();
  }
  auto pass = Unescape(info.substr(colon + 1), Encoding::kUserPassword);
  if (!pass) return pass.error();
  u->user = UserPassword(std::move(*name), std::move(*pass));
  return Error();
}

// Fills u, which is empty, from raw.
Error ParseNoFragment(std::string_view raw, bool via_request, URL& u) {
  if (HasControlByte(raw)) return New("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return New("empty url");
  if (raw == "*") {
    u.path = "*";
    return Error();
  }
  std::string_view rest;
  if (auto err = GetScheme(raw, &u.scheme, &rest)) return err;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.opaque = std::string(rest);
      return Error();
    }
    if (via_request) return New("invalid URI for request");
    // "cache_object:foo/bar" would read as a scheme otherwise.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return New("first path segment in URL cannot contain colon");
  }

  bool has_authority = rest.substr(0, 2) == "//" && (!u.scheme.empty() || (!via_request && rest.substr(0, 3) != "///"));
  if (has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = ParseAuthority(authority, &u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // Remembers that "file:/x" had no "//", so that String prints it the same way.
    u.omit_host = true;
  }
  return u.SetEscapedPath(rest);
}

Error SetFragment(URL* u, std::string_view f) {
  auto frag = Unescape(f, Encoding::kFragment);
  if (!frag) return frag.error();
  u->fragment = std::move(*frag);
  // The source spelling is kept only when escaping would not give it back, such as "%41" for "A".
  u->raw_fragment = Escape(u->fragment, Encoding::kFragment) == f ? std::string() : std::string(f);
  return Error();
}

// Go's resolvePath: ref relative to base, with "." and ".." applied; the
// result is rooted.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  // A relative ref replaces what follows the last slash of base: "/a/b" with "c" gives "/a/c".
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // str is dst without its leading slash, and cutting at its last slash removes one element.
      // When there is no slash left, dst falls back to the root, so ".." cannot climb above it.
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." stands for a directory, so "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // The empty element before a leading slash clears first while dst is still "/", so the next
  // element doubles the slash: "/a" has become "//a" here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string Userinfo::String() const {
  // A ":" in the name becomes "%3A" and cannot be taken for the separator.
  std::string s = Escape(username_, Encoding::kUserPassword);
  if (password_) {
    s += ':';
    s += Escape(*password_, Encoding::kUserPassword);
  }
  return s;
}

Userinfo User(std::string username) { return Userinfo(std::move(username), std::nullopt); }
Userinfo UserPassword(std::string username, std::string password) {
  return Userinfo(std::move(username), std::move(password));
}

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

Error URL::SetEscapedPath(std::string_view p) {
  auto decoded = Unescape(p, Encoding::kPath);
  if (!decoded) return decoded.error();
  // Nothing decoded and nothing to escape (the usual path): the default
  // encoding is p itself.
  bool same = decoded->size() == p.size() ? KeepsAll(p, Encoding::kPath) : false;
  // "/a%2Fb" gets the path "/a/b" and keeps its spelling in raw_path, since escaping "/a/b" would
  // lose the "%2F". A bad escape has returned above with both fields unchanged.
  path = std::move(*decoded);
  if (same) raw_path.clear();
  else raw_path = Escape(path, Encoding::kPath) == p ? std::string() : std::string(p);
  return Error();
}

std::string URL::EscapedPath() const {
  // The spelling counts only while it still decodes to path; after a change to path alone the
  // default encoding takes over.
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p && *p == path) return raw_path;
  }
  // "*" is not in the path set and would otherwise be written "%2A".
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  const std::string hp = HostPort();
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !hp.empty() || user) {
      if (!(omit_host && hp.empty() && !user)) {
        if (!hp.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out += '@';
        }
        if (!hp.empty()) out += Escape(hp, Encoding::kHost);
      }
    }
    std::string p = EscapedPath();
    // Keeps a rootless path from running into the host: "h" and "a" give "//h/a".
    if (!p.empty() && p[0] != '/' && !hp.empty()) out += '/';
    // Nothing written yet means no scheme, host or user, so the start of the path alone decides
    // how the text is read back.
    if (out.empty()) {
      // "a:b" would read as a scheme: write "./a:b".
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
      // "//x/y" would read as host x ("///x" reads as a path): "/.//x/y"
      // names the same path and no host.
      if (p.rfind("//", 0) == 0 && p.rfind("///", 0) != 0) out += "/.";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->Password()) return String();
  // The mask goes into a copy; this URL keeps its password.
  URL u = *this;
  u.user = UserPassword(user->Username(), "xxxxx");
  return u.String();
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result += '?';
    result += raw_query;
  }
  return result;
}

Values URL::Query() const { return ParseQueryLenient(raw_query); }

Result<URL> URL::Parse(std::string_view ref) const {
  auto r = url::Parse(ref);
  if (!r) return r.error();
  return ResolveReference(*r);
}

// Starts as a copy of ref and fills in what ref leaves out. The cases run from the most complete
// reference to the least, and each returns before the next may overwrite its fields.
URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  // Such a ref takes nothing but a missing scheme from this URL; its path is resolved only to
  // apply the dots.
  if (!ref.scheme.empty() || !ref.HostPort().empty() || ref.user) {
    // An absolute URL or a network-path reference ("//host/p").
    u.SetEscapedPath(ResolvePath(ref.EscapedPath(), "")).Ignore();
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.port.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  // An empty ref means the same document, so the query stays, and the fragment too if ref has
  // none. A ref of "?" sets force_query and thereby drops the query.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.raw_fragment = raw_fragment;
    }
  }
  // A base such as "mailto:a@b" has no path to resolve against, so its opaque part is taken whole.
  if (ref.path.empty() && !opaque.empty()) {
    u.opaque = opaque;
    u.user.reset();
    u.host.clear();
    u.port.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  u.host = host;
  u.port = port;
  u.user = user;
  // Both paths are in escaped form and are cut only at slashes, so no escape is split before
  // decoding.
  u.SetEscapedPath(ResolvePath(EscapedPath(), ref.EscapedPath())).Ignore();
  return u;
}

URL URL::JoinPath(const std::vector<std::string_view>& elems) const {
  std::string first = EscapedPath();
  std::vector<std::string_view> all;
  all.reserve(elems.size() + 1);
  std::string p;
  // A relative base stays relative, but ".." cannot climb out of it.
  bool relative = first.empty() || first[0] != '/';
  // With a root in front, cleaning drops any ".." that would climb out: "a" with "../../b" gives
  // "/b", then "b".
  if (relative) first = "/" + first;
  // all holds views, so first must not change from here on.
  all.push_back(first);
  all.insert(all.end(), elems.begin(), elems.end());
  p = JoinPaths(all);
  if (relative) p = p.substr(1);
  std::string_view last = all.back();
  // JoinPaths drops the trailing slash of the last element; it is put back here.
  if (!last.empty() && last.back() == '/' && (p.empty() || p.back() != '/')) p += '/';
  URL u = *this;
  // The elements count as already escaped. If one holds a malformed escape, SetEscapedPath fails
  // before it writes, and u keeps the path of this URL.
  u.SetEscapedPath(p).Ignore();
  return u;
}

namespace {

// Parse into out, which is empty.
Error ParseFresh(std::string_view raw, URL* out) {
  std::string_view rest = raw, frag;
  bool has_frag = false;
  // Cutting at the first "#" before anything else keeps a "?" or "/" in the fragment from being
  // read as query or path.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  if (auto err = ParseNoFragment(rest, false, *out)) return Wrapf(err, "parse {}", Quote(rest));
  // A bare "#" leaves no trace, so String does not print it again.
  if (!has_frag || frag.empty()) return Error();
  if (auto err = SetFragment(out, frag)) return Wrapf(err, "parse {}", Quote(raw));
  return Error();
}

}  // namespace

// raw must not point into out, which is reset before raw is read. After an error out may hold the
// parts parsed so far.
Error ParseInto(std::string_view raw, URL* out) {
  *out = URL();
  return ParseFresh(raw, out);
}

// There is no split at "#" here: it stays part of the path or query text.
Error ParseRequestURIInto(std::string_view raw, URL* out) {
  *out = URL();
  if (auto err = ParseNoFragment(raw, true, *out)) return Wrapf(err, "parse {}", Quote(raw));
  return Error();
}

Result<URL> Parse(std::string_view raw) {
  Result<URL> u{URL()};
  if (auto err = ParseFresh(raw, &*u)) return err;
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  Result<URL> u{URL()};
  if (auto err = ParseRequestURIInto(raw, &*u)) return err;
  return u;
}

// Only a bad base gives an error; a malformed element is treated as in URL::JoinPath.
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string_view>& elems) {
  auto u = Parse(base);
  if (!u) return u.error();
  return u->JoinPath(elems).String();
}

}  // namespace base::url
