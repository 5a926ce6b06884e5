// The websocket transport of the connection kit: a client websocket to a
// "ws" or "wss" URL (through the proxy the environment names, by CONNECT),
// seen as a byte stream of binary messages of any size.
//
//   auto s = rvsdk::connection::DialWebsocket(ctx, url);  // "wss://host/path"
//
// Read and Write may run on different tasks at once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/net/stream.h"
#include "base/url/url.h"

namespace rvsdk::connection {

// The context bounds the dial and the opening handshake only. Fails with
// the cause of the step that failed (proxy, TLS, or the websocket
// handshake, e.g. "websocket: bad handshake: status 404"). A non-zero
// ack_timeout ends the TCP connection under the websocket once bytes of
// ours have gone unacknowledged that long (TCP_USER_TIMEOUT).
[[nodiscard]] base::Result<base::net::StreamPtr> DialWebsocket(const base::Context& ctx, const base::url::URL& u,
                                                               base::Duration ack_timeout = base::Duration::zero());

// Sets TCP_USER_TIMEOUT on the TCP socket under s (a socket stream of
// base/net); nothing for another stream or a zero d.
void SetAckTimeout(base::net::Stream& s, base::Duration d);

// The opening handshake over conn, already connected (and secured) to the
// server, for host_header and path (with its query). Fails as DialWebsocket's
// handshake step; conn is closed then.
[[nodiscard]] base::Result<base::net::StreamPtr> OpenWebsocket(const base::Context& ctx, base::net::StreamPtr conn,
                                                               const std::string& host_header,
                                                               const std::string& path);

}  // namespace rvsdk::connection
