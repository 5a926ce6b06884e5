/*
 * Opens client streams by network name. A TCP dial splits the address, resolves the host and tries
 * each result in turn until one connects; a unix dial makes a single attempt on a path. Both go
 * through the same non-blocking connect, which waits under the context. Failures come back wrapped
 * as "dial" errors, and once the context has ended its error takes the place of whatever the
 * system call reported.
 */
#include "base/net/dial.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/net/addr.h"
#include "base/net/neterror.h"
#include "base/net/resolve.h"
#include "base/net/socket.h"
#include "base/net/sys.h"

namespace base::net {

namespace {

Error DialError(const std::string& net, const std::string& addr, Error cause) {
  return Make<OpError>("dial", net, "", addr, std::move(cause));
}

// Connects a fresh non-blocking socket to sa, waiting under ctx. Returns the
// connected (still non-blocking) descriptor.
Result<int> Connect(const Context& ctx, const sockaddr* sa, socklen_t len) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return detail::Syscall("socket", errno);
  // Closes the descriptor on each failing path. The argument is built before the call, so errno is
  // read before close can change it.
  auto fail = [fd](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  if (::connect(fd, sa, len) < 0) {
    // A unix socket whose backlog is full answers EAGAIN without having
    // started anything to wait for, so that one is an error as it stands.
    if (errno != EINPROGRESS && errno != EINTR) return fail(detail::Syscall("connect", errno));
    // An interrupted connect carries on in the kernel, so EINTR waits here just as EINPROGRESS
    // does; calling connect again would not be the same.
    auto ready = detail::WaitFd(ctx, fd, POLLOUT);
    if (!ready) return fail(ready.error());
    // Writable means the attempt has finished, not that it succeeded; SO_ERROR holds the outcome,
    // such as ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) return fail(detail::Syscall("getsockopt", errno));
    if (soerr != 0) return fail(detail::Syscall("connect", soerr));
  }
  return fd;
}

// A TCP connect to a local port nobody listens on can, rarely, connect the
// socket to itself (simultaneous open); that is no connection at all.
bool SelfConnected(int fd) {
  std::string local = detail::LocalAddressOf(fd);
  return !local.empty() && local == detail::RemoteAddressOf(fd);
}

Result<StreamPtr> DialTCPNet(const Context& ctx, const std::string& net, const std::string& hostport) {
  if (ctx.Err()) return DialError(net, hostport, detail::ContextError(ctx));
  auto hp = SplitHostPort(hostport);
  if (!hp) return DialError(net, "", hp.error());
  int family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  auto addrs = detail::Resolve(ctx, hp->host, hp->port, family, /*passive=*/false);
  if (!addrs) {
    if (ctx.Err()) return DialError(net, hostport, detail::ContextError(ctx));
    return DialError(net, "", addrs.error());
  }
  Error first;
  for (const auto& a : *addrs) {
    std::string text = detail::SockaddrString(a.sa(), a.len);
    for (int attempt = 0;; ++attempt) {
      auto fd = Connect(ctx, a.sa(), a.len);
      if (!fd) {
        // An ended context stops the whole dial, even if an earlier address has already left an
        // error in first.
        if (ctx.Err()) return DialError(net, text, detail::ContextError(ctx));
        if (!first) first = DialError(net, text, fd.error());
        break;
      }
      // Attempts 0 and 1 are closed and retried; a third self-connect counts as a refusal, and the
      // loop moves to the next address.
      if (SelfConnected(*fd) && attempt < 2) {
        ::close(*fd);
        continue;
      }
      if (SelfConnected(*fd)) {
        ::close(*fd);
        if (!first) first = DialError(net, text, detail::Syscall("connect", ECONNREFUSED));
        break;
      }
      detail::TuneTCP(*fd);
      return NewSocketStream(*fd);
    }
  }
  // Reached with first unset when the resolved list is empty, so the caller still gets an error.
  if (!first) first = DialError(net, hostport, New("no suitable address found"));
  return first;
}

}  // namespace

Result<StreamPtr> DialTCP(const Context& ctx, const std::string& hostport) {
  return DialTCPNet(ctx, "tcp", hostport);
}

Result<StreamPtr> DialUnix(const Context& ctx, const std::string& path) {
  if (ctx.Err()) return DialError("unix", path, detail::ContextError(ctx));
  auto sa = detail::UnixSockaddr(path);
  if (!sa) return DialError("unix", path, sa.error());
  auto fd = Connect(ctx, sa->sa(), sa->len);
  if (!fd) {
    if (ctx.Err()) return DialError("unix", path, detail::ContextError(ctx));
    return DialError("unix", path, fd.error());
  }
  return NewSocketStream(*fd);
}

Result<StreamPtr> Dial(const Context& ctx, const std::string& network, const std::string& address) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return DialTCPNet(ctx, network, address);
  if (network == "unix") return DialUnix(ctx, address);
  return DialError(network, "", New("unknown network " + network));
}

Dialer DefaultDialer() {
  return [](const Context& ctx, const std::string& network, const std::string& address) {
    return Dial(ctx, network, address);
  };
}

Dialer DialerWithTimeout(Duration timeout) {
  return [timeout](const Context& ctx, const std::string& network, const std::string& address) {
    // One deadline covers resolving and all the addresses together, not each address separately.
    // Deriving it from ctx keeps the caller's own cancellation in force.
    auto [dctx, cancel] = WithTimeout(ctx, timeout);
    auto s = Dial(dctx, network, address);
    cancel();
    return s;
  };
}

}  // namespace base::net
