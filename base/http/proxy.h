// Outbound proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
// lower-case forms), by the rules command-line tools share: https URLs use
// HTTPS_PROXY, http URLs HTTP_PROXY; NO_PROXY lists hosts, domains
// (".example.com" or "example.com" also cover subdomains), IPs, CIDR ranges,
// optional ports, or "*"; localhost and loopback addresses never use a proxy.
//
//   TransportOptions o;
//   o.proxy = base::http::ProxyFromEnvironment();
#pragma once

#include <optional>
#include <string>

#include "base/http/transport.h"

namespace base::http {

// A value: read by any number of tasks at once once built.
struct ProxyConfig {
  std::string http_proxy;   // HTTP_PROXY
  std::string https_proxy;  // HTTPS_PROXY
  std::string no_proxy;     // NO_PROXY
  // Running as a CGI program (REQUEST_METHOD set): HTTP_PROXY could come
  // from a client's "Proxy:" header, so it is refused.
  bool cgi = false;

  // The variables as the environment has them now (upper case first).
  static ProxyConfig FromEnvironment();

  // The proxy for a request to u, or none. A proxy value without a scheme
  // means http://. Fails with "invalid proxy address %q: ..." for a value
  // that does not parse, or the CGI refusal.
  [[nodiscard]] Result<std::optional<url::URL>> ProxyFor(const url::URL& u) const;
};

// A ProxyFunc over the environment, read once, on first use, for the whole
// process.
ProxyFunc ProxyFromEnvironment();
// A ProxyFunc over cfg.
ProxyFunc ProxyFromConfig(ProxyConfig cfg);
// A ProxyFunc that always names proxy.
ProxyFunc ProxyURL(url::URL proxy);

}  // namespace base::http
