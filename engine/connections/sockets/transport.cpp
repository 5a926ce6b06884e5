#include "engine/connections/sockets/transport.h"

#include "base/http/proxy.h"
#include "engine/connections/sockets/sockets.h"

namespace engine::connections::sockets {

base::Error ConfigureTransport(base::http::TransportOptions& opts, std::string_view proto, std::string_view addr) {
  if (proto == "unix") {
    if (auto err = checkUnixSocketPath(addr)) return err;
    // The HTTP layer's host names nothing here; every dial goes to the socket.
    opts.dial = unixSocketDialer(std::string(addr));
    opts.proxy = nullptr;
    return base::Error();
  }
  if (proto == "npipe") return ErrProtocolNotAvailable();
  // The built-in dialer is the one a proxy is used with.
  opts.dial = nullptr;
  opts.dial_timeout = defaultTimeout;
  opts.proxy = base::http::ProxyFromEnvironment();
  return base::Error();
}

base::Error ConfigureTransport(base::http::Transport& tr, std::string_view proto, std::string_view addr) {
  base::http::TransportOptions opts = tr.options();
  if (auto err = ConfigureTransport(opts, proto, addr)) return err;
  tr.SetOptions(std::move(opts));
  return base::Error();
}

}  // namespace engine::connections::sockets
