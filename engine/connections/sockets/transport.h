// Prepares an HTTP transport for an engine address: a unix socket is dialed
// for every request whatever its URL names, and TCP goes through the proxy
// the environment names, each dial bounded by ten seconds.
//
//   auto t = base::http::NewDefaultTransport();
//   if (auto err = sockets::ConfigureTransport(*t, "unix", "/var/run/velkor.sock")) return err;
#pragma once

#include <string_view>

#include "base/http/transport.h"

namespace engine::connections::sockets {

// Sets how opts dial for proto ("unix", "npipe" or any other word, read as
// TCP) and addr. Unix: the socket at addr, no proxy; fails with "unix
// socket path "<addr>" is too long" past 104 bytes. Npipe: fails with
// ErrProtocolNotAvailable(). Others: the built-in TCP dialer with a 10 s
// dial time-out and the proxy from HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
// opts is left unchanged on failure.
[[nodiscard]] base::Error ConfigureTransport(base::http::TransportOptions& opts, std::string_view proto,
                                             std::string_view addr);
// As above, on the transport's options (in force for new connections).
[[nodiscard]] base::Error ConfigureTransport(base::http::Transport& tr, std::string_view proto, std::string_view addr);

}  // namespace engine::connections::sockets
