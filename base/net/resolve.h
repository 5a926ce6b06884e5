// Internal to base/net: name resolution and socket addresses for dialers
// and listeners. Not for use outside this folder.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base::net::detail {

// A value: one task at a time, or read by many once built.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// The addresses of host and port for a stream socket, in the resolver's
// order. Numeric hosts are answered at once; names are looked up on a task
// of their own so that ctx's end stops the wait at once. passive: addresses
// to listen on (an empty host gives the wildcard addresses, else loopback).
// family: AF_UNSPEC, AF_INET or AF_INET6. Fails with a DNSError (or an
// "invalid port" error).
[[nodiscard]] Result<std::vector<SockAddr>> Resolve(const Context& ctx, const std::string& host,
                                                    const std::string& port, int family, bool passive);

// The address of a unix socket path; "@name" is the abstract namespace.
// syscall names the call in the error for a path that does not fit.
[[nodiscard]] Result<SockAddr> UnixSockaddr(const std::string& path, const char* syscall = "connect");

}  // namespace base::net::detail
