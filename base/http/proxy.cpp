/*
 * Picks the outbound proxy for a request URL and wraps that choice as a ProxyFunc. ProxyFor takes
 * the proxy value that fits the URL's scheme, parses it, then tests the URL's address against the
 * NO_PROXY list, where a match means a direct connection. ParseNoProxy sorts the list into CIDR
 * ranges, addresses and domains, and UseProxy checks a request against them. Addresses share one
 * 16-byte form, so IPv4 and IPv6 go through the same comparisons. The list is parsed anew on each
 * call that gets that far, so a ProxyConfig keeps no cache to guard between tasks.
 */
#include "base/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/http/transport_conn.h"
#include "base/net/addr.h"
#include "base/strings.h"

namespace base::http {

namespace {

// A variable set to the empty string counts as unset, so an empty upper-case one still lets the
// lower-case one through.
std::string Getenv(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in its mapped form).
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address written as ::ffff:a.b.c.d counts as IPv4, so both spellings match the same
    // entries and the same 127.x loopback test.
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kOne, 16) == 0;
}

struct CIDR {
  IP ip;
  int bits = 0;  // prefix length over the 16-byte form
  bool Contains(const IP& x) const {
    if (x.v4 != ip.v4) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(x.b.data(), ip.b.data(), full) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (x.b[full] & mask) == (ip.b[full] & mask);
  }
};

std::optional<CIDR> ParseCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string n = s.substr(slash + 1);
  // Three digits at most keep atoi far from overflow, and the digit test refuses signs and spaces,
  // which atoi would accept.
  if (n.empty() || n.size() > 3 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int bits = std::atoi(n.c_str());
  int max = ip->v4 ? 32 : 128;
  if (bits > max) return std::nullopt;
  CIDR c;
  c.ip = *ip;
  c.bits = ip->v4 ? bits + 96 : bits;
  return c;
}

struct Matchers {
  bool all = false;
  struct IPMatch {
    IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // starts with "."
    std::string port;
    bool match_host;   // the bare domain matches too
  };
  std::vector<CIDR> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;
};

Matchers ParseNoProxy(const std::string& no_proxy) {
  Matchers m;
  size_t pos = 0;
  // The end position itself is allowed, so an empty last piece is read and skipped. After the last
  // piece pos is size + 1, which ends the loop.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string p = ToLower(Trim(std::string_view(no_proxy).substr(pos, comma - pos), " \t"));
    pos = comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      m.all = true;
      return m;
    }
    if (auto c = ParseCIDR(p)) {
      m.cidrs.push_back(*c);
      continue;
    }
    std::string phost, pport;
    if (auto hp = net::SplitHostPort(p)) {
      phost = hp->host;
      pport = hp->port;
      if (phost.empty()) continue;
      // ParseIP accepts no brackets, so "[::1]" has to become "::1" first.
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
      phost = p;
    }
    if (auto ip = ParseIP(phost)) {
      m.ips.push_back({*ip, pport});
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool match_host = false;
    // Hosts are stored with a leading dot. "example.com" becomes ".example.com" with match_host
    // set; "*.example.com" has become ".example.com" above and, like an entry written that way,
    // covers subdomains but not the bare domain.
    if (phost.front() != '.') {
      match_host = true;
      phost = "." + phost;
    }
    m.domains.push_back({phost, pport, match_host});
  }
  return m;
}

bool HasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a request to addr ("host:port") goes through the proxy.
bool UseProxy(const Matchers& m, const std::string& addr) {
  if (addr.empty()) return true;
  auto hp = net::SplitHostPort(addr);
  if (!hp) return false;
  std::string host = hp->host;
  const std::string& port = hp->port;
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;
  if (m.all) return false;
  // List entries were lower-cased when parsed, so the host must be too before the domain
  // comparison.
  host = ToLower(Trim(host, " \t"));
  if (ip) {
    for (const auto& c : m.cidrs) {
      if (c.Contains(*ip)) return false;
    }
    for (const auto& im : m.ips) {
      if (im.ip.b == ip->b && (im.port.empty() || im.port == port)) return false;
    }
  }
  for (const auto& d : m.domains) {
    // The dot in the suffix makes the match end on a label: "api.example.com" ends in
    // ".example.com", "notexample.com" does not.
    if (HasSuffix(host, d.host) || (d.match_host && host == d.host.substr(1))) {
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

Result<std::optional<url::URL>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<url::URL>();
  auto u = url::Parse(proxy);
  // The second try covers both a value that fails to parse and one that parses without a scheme or
  // host. If it fails as well, the first parse's error is the one reported.
  if (!u || u->scheme.empty() || u->host.empty()) {
    // A bare "host:port" means an http proxy.
    if (auto v = url::Parse("http://" + proxy); v && !v->host.empty()) return std::optional<url::URL>(*v);
  }
  if (!u) return Wrapf(u.error(), "invalid proxy address {}", Quote(proxy));
  return std::optional<url::URL>(*u);
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = Getenv("HTTP_PROXY", "http_proxy");
  c.https_proxy = Getenv("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Getenv("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  c.cgi = rm && *rm;
  return c;
}

Result<std::optional<url::URL>> ProxyConfig::ProxyFor(const url::URL& u) const {
  std::optional<url::URL> proxy;
  if (u.scheme == "https") {
    auto p = ParseProxy(https_proxy);
    if (!p) return p.error();
    proxy = *p;
  } else if (u.scheme == "http") {
    auto p = ParseProxy(http_proxy);
    if (!p) return p.error();
    proxy = *p;
    // This holds for http URLs alone; https_proxy is still used under CGI.
    if (proxy && cgi) return New("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (!proxy) return std::optional<url::URL>();
  if (!UseProxy(ParseNoProxy(no_proxy), CanonicalAddr(u))) return std::optional<url::URL>();
  return proxy;
}

ProxyFunc ProxyFromConfig(ProxyConfig cfg) {
  return [cfg = std::move(cfg)](const Request& req) { return cfg.ProxyFor(req.url); };
}

ProxyFunc ProxyFromEnvironment() {
  return [](const Request& req) {
    static const ProxyConfig cfg = ProxyConfig::FromEnvironment();
    return cfg.ProxyFor(req.url);
  };
}

ProxyFunc ProxyURL(url::URL proxy) {
  // The proxy is named whatever the request, with no NO_PROXY or loopback check.
  return [proxy = std::move(proxy)](const Request&) -> Result<std::optional<url::URL>> {
    return std::optional<url::URL>(proxy);
  };
}

}  // namespace base::http
