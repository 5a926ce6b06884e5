// Raw connections to the engine, for upgraded streams and for callers that
// speak to the engine socket themselves (the worker tunnel).
#include "base/net/addr.h"
#include "base/net/dial.h"
#include "base/net/tls.h"
#include "engine/client/client.h"
#include "engine/connections/sockets/sockets.h"

namespace engine::client {

namespace {
// How long a named-pipe dial may take.
constexpr base::Duration kPipeTimeout = std::chrono::seconds(32);
}  // namespace

base::net::Dialer Client::dialerFromTransport() const {
  if (!baseTransport) return nullptr;
  base::http::TransportOptions o = baseTransport->options();
  if (o.tls) return nullptr;
  if (o.dial) return o.dial;
  // The transport's built-in TCP dialer, bounded as it bounds its dials.
  if (o.dial_timeout.count() > 0) return base::net::DialerWithTimeout(o.dial_timeout);
  return nullptr;
}

std::optional<base::net::TLSConfig> Client::tlsConfig() const {
  if (!baseTransport) return std::nullopt;
  return baseTransport->options().tls;
}

DialContextFunc Client::Dialer() const {
  return [dial = dialerFromTransport(), tls = tlsConfig(), proto = proto,
          addr = addr](const base::Context& ctx) -> base::Result<base::net::StreamPtr> {
    if (dial) return dial(ctx, proto, addr);
    if (proto == "unix") return base::net::DialUnix(base::Background(), addr);
    if (proto == "npipe") return connections::sockets::DialPipe(addr, kPipeTimeout);
    if (tls) {
      base::net::TLSConfig cfg = *tls;
      if (cfg.server_name.empty()) {
        auto hp = base::net::SplitHostPort(addr);
        cfg.server_name = hp ? hp->host : addr;
      }
      auto raw = base::net::Dial(ctx, proto, addr);
      if (!raw) return raw.error();
      return base::net::ClientTLS(ctx, *raw, cfg);
    }
    return base::net::Dial(ctx, proto, addr);
  };
}

}  // namespace engine::client
