/*
 * Splits a "host:port" string into its two halves and joins halves back, with brackets around a
 * host that itself holds colons. The checks are on syntax alone: a port may be empty or a name,
 * and nothing is resolved.
 */
#include "base/net/addr.h"

namespace base::net {

namespace {

Error AddrError(std::string_view hostport, const char* why) {
  return Errorf("address {}: {}", hostport, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hp, "missing port in address");
  HostPort out;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, "missing port in address");
    // For "[::1]:80:90" end is 4 but the last colon is at 8, so the split fails. The check above
    // guarantees that hp[end + 1] exists.
    if (end + 1 != colon) {
      // Something between ']' and the last colon: "[::1]x:80" or "[::1]:80:90".
      return AddrError(hp, hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
  } else {
    out.host = std::string(hp.substr(0, colon));
    // "::1:80" splits at index 3 into host "::1"; without brackets such a host is ambiguous, so it
    // is refused.
    if (out.host.find(':') != std::string::npos) return AddrError(hp, "too many colons in address");
  }
  if (out.host.find_first_of("[]") != std::string::npos) return AddrError(hp, "unexpected '[' or ']' in address");
  out.port = std::string(hp.substr(colon + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return AddrError(hp, "unexpected '[' or ']' in address");
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace base::net
