/*
 * Builds dialers for engine addresses by wrapping a base dialer in a lambda that puts a time-out
 * on each call. OrDefault supplies that base dialer when the caller passes none. The unix form
 * swaps in its own network and path, while the TCP form passes on what it is asked for.
 */
#include "engine/connections/sockets/sockets.h"

#include <cerrno>

#include "base/context.h"
#include "base/net/dial.h"
#include "base/net/neterror.h"

namespace engine::connections::sockets {

const base::Error& ErrProtocolNotAvailable() {
  // Allocated once and not freed, so the reference stays valid while other statics are destroyed
  // at exit.
  static const base::Error& e = *new base::Error(base::Sentinel("protocol not available"));
  return e;
}

const base::Error& ErrAddressFamilyNotSupported() {
  static const base::Error& e = *new base::Error(base::Sentinel(base::net::ErrnoText(EAFNOSUPPORT)));
  return e;
}

base::Error checkUnixSocketPath(std::string_view path) {
  // The limit counts bytes and is inclusive: 104 pass, 105 fail.
  if (path.size() > maxUnixSocketPathSize) return base::Errorf("unix socket path {} is too long", base::Quote(path));
  return base::Error();
}

namespace {

base::net::Dialer OrDefault(base::net::Dialer raw) {
  if (raw) return raw;
  return [](const base::Context& ctx, const std::string& network, const std::string& address) {
    return base::net::Dial(ctx, network, address);
  };
}

}  // namespace

base::net::Dialer unixSocketDialer(std::string path, base::net::Dialer raw) {
  return [path = std::move(path), raw = OrDefault(std::move(raw))](
             const base::Context& ctx, const std::string&, const std::string&) -> base::Result<base::net::StreamPtr> {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, defaultTimeout);
    auto s = raw(dial_ctx, "unix", path);
    // Ends the time-out once the dial is over; s already holds the stream or the error.
    cancel();
    return s;
  };
}

base::net::Dialer tcpDialer(base::net::Dialer raw) {
  return [raw = OrDefault(std::move(raw))](const base::Context& ctx, const std::string& network,
                                           const std::string& address) -> base::Result<base::net::StreamPtr> {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, defaultTimeout);
    auto s = raw(dial_ctx, network, address);
    cancel();
    return s;
  };
}

base::Result<base::net::StreamPtr> DialPipe(std::string_view, base::Duration) { return ErrAddressFamilyNotSupported(); }

}  // namespace engine::connections::sockets
