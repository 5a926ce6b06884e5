// Dialing: opens TCP and unix-socket streams under a context whose end (or
// deadline) stops the dial at once.
//
//   auto s = base::net::DialTCP(ctx, "127.0.0.1:8080");
//   if (!s) return base::Wrap(s.error(), "connect to engine");
//   base::net::Dialer d = base::net::DefaultDialer();  // or any function
//
// Errors read "dial tcp 127.0.0.1:1: connect: connection refused"; a deadline
// gives one where Is(err, ErrDeadlineExceeded()) holds, a cancellation one
// where Is(err, ErrCanceled()) holds.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/net/stream.h"

namespace base::net {

// Resolves host (getaddrinfo) and tries its addresses in order; returns the
// first address's error when all fail. An empty host dials the local host.
[[nodiscard]] Result<StreamPtr> DialTCP(const Context& ctx, const std::string& hostport);
// Connects to the unix socket at path ("@name" for the abstract namespace).
[[nodiscard]] Result<StreamPtr> DialUnix(const Context& ctx, const std::string& path);
// network: "tcp", "tcp4", "tcp6" or "unix"; others fail with
// "dial <network>: unknown network <network>".
[[nodiscard]] Result<StreamPtr> Dial(const Context& ctx, const std::string& network, const std::string& address);

// A Dialer calling Dial.
Dialer DefaultDialer();
// A Dialer calling Dial with each dial bounded by timeout as well as by its
// context.
Dialer DialerWithTimeout(Duration timeout);

}  // namespace base::net
