// Engine addresses: "unix:///var/run/velkor.sock", "tcp://10.0.0.2:2375/base",
// "npipe:////./pipe/velkor_engine", split into protocol, address and (for
// TCP) a path prefix.
//
//   auto u = client::ParseHostURL("tcp://127.0.0.1:2375");
//   if (!u) return u.error();     // u->Scheme "tcp", u->Host "127.0.0.1:2375"
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace engine::client {

struct HostURL {
  std::string Scheme;  // the protocol: "unix", "tcp", "npipe", ...
  std::string Host;    // a socket path, or host and port for TCP
  std::string Path;    // TCP only: the prefix of every request path
};

// Fails with "unable to parse velkor host `<host>`" when "://" is missing or
// nothing follows it, or with the URL parser's error for a bad TCP address.
[[nodiscard]] base::Result<HostURL> ParseHostURL(std::string_view host);

}  // namespace engine::client
