// How the engine client's transport reaches an engine address: a unix
// socket dialed whatever address the HTTP layer asks for, TCP with a dial
// time-out, and named pipes refused (they do not exist on this platform).
//
//   if (auto err = sockets::checkUnixSocketPath(path)) return err;
//   base::net::Dialer d = sockets::unixSocketDialer(path);   // 10 s per dial
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/net/stream.h"

namespace engine::connections::sockets {

// The longest unix socket path accepted, in bytes.
inline constexpr size_t maxUnixSocketPathSize = 104;
// The time-out of every dial to an engine.
inline constexpr base::Duration defaultTimeout = std::chrono::seconds(10);

// "protocol not available": the address names named pipes.
const base::Error& ErrProtocolNotAvailable();
// The operating system's "address family not supported" error.
const base::Error& ErrAddressFamilyNotSupported();

// Fails with "unix socket path "<path>" is too long" beyond
// maxUnixSocketPathSize bytes.
[[nodiscard]] base::Error checkUnixSocketPath(std::string_view path);

// A dialer that ignores the network and address it is given and dials the
// unix socket at path, each dial bounded by defaultTimeout as well as by its
// context (running out gives an error where Is(err, ErrDeadlineExceeded())
// holds). raw does the dialing (default: base::net::Dial).
base::net::Dialer unixSocketDialer(std::string path, base::net::Dialer raw = {});

// A dialer for TCP engine addresses: raw (default: base::net::Dial) with
// each dial bounded by defaultTimeout as well as by its context.
base::net::Dialer tcpDialer(base::net::Dialer raw = {});

// Named pipes: always fails with ErrAddressFamilyNotSupported().
[[nodiscard]] base::Result<base::net::StreamPtr> DialPipe(std::string_view addr, base::Duration timeout);

}  // namespace engine::connections::sockets
