// HTTP clients of the benchmark programs: each dial reaches one address,
// and two idle connections per calling task are kept, so that a round of
// calls reuses its connections rather than dialing again.
//
//   auto c = bench::UnixClient(engine->Address(), clients);
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/net/dial.h"

namespace bench {

inline base::http::Client PooledClient(base::http::TransportOptions o, int clients) {
  o.max_idle_conns_per_host = clients * 2;
  return base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
}

// A client on the unix socket at path, for `clients` tasks at once.
inline base::http::Client UnixClient(const std::string& path, int clients) {
  base::http::TransportOptions o;
  o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
    return base::net::DialUnix(ctx, path);
  };
  return PooledClient(std::move(o), clients);
}

// A client on 127.0.0.1:port, for `clients` tasks at once.
inline base::http::Client TcpClient(int port, int clients) {
  base::http::TransportOptions o;
  o.dial = [hostport = "127.0.0.1:" + std::to_string(port)](const base::Context& ctx, const std::string&,
                                                             const std::string&) {
    return base::net::DialTCP(ctx, hostport);
  };
  return PooledClient(std::move(o), clients);
}

}  // namespace bench
