// Host-and-port addresses as dialers and listeners take them:
// "127.0.0.1:8080", "[::1]:443", "localhost:http".
//
//   auto hp = base::net::SplitHostPort("[::1]:80");   // {"::1", "80"}
//   std::string a = base::net::JoinHostPort("::1", "80");  // "[::1]:80"
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::net {

// A value: one task at a time, or read by many once built.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Fails with "address x: missing
// port in address" or "address x: too many colons in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base::net
