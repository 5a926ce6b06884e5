#include "base/net/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/net/addr.h"
#include "base/net/neterror.h"
#include "base/net/peer_owner.h"
#include "base/net/resolve.h"
#include "base/net/socket.h"
#include "base/net/sys.h"

namespace base::net {

namespace {

// The socket file a unix listener made, so Close removes that file and not
// one that has since replaced it.
struct SocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string net, std::shared_ptr<detail::Waker> closer, SocketFile file,
                 uint16_t user_only_port)
      : fd_(fd),
        net_(std::move(net)),
        closer_(std::move(closer)),
        file_(std::move(file)),
        user_only_port_(user_only_port) {
    addr_ = detail::LocalAddressOf(fd);
  }
  ~SocketListener() override { Close().Ignore(); }

  Result<StreamPtr> Accept(const Context& ctx) override {
    detail::FdUse use(fd_);
    if (!use) return Fail(ErrListenerClosed());
    for (;;) {
      if (fd_.closing()) return Fail(ErrListenerClosed());
      if (ctx.Err()) return Fail(detail::ContextError(ctx));
      int c = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        return NewSocketStream(c);
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto r = detail::WaitFd(ctx, use.fd(), POLLIN, closer_.get());
        if (!r) return Fail(r.error());
        if (*r == detail::Ready::kWoken) return Fail(ErrListenerClosed());
        continue;
      }
      // The peer gave up before we took it: wait for the next one.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      return Fail(detail::Syscall("accept", e));
    }
  }

  Error Close() override {
    if (!fd_.Close(/*shutdown_socket=*/false)) return Error();
    closer_->Wake();
    UnmarkUserOnlyPort(user_only_port_);
    if (!file_.path.empty()) {
      struct stat st;
      if (::lstat(file_.path.c_str(), &st) == 0 && st.st_dev == file_.dev && st.st_ino == file_.ino)
        ::unlink(file_.path.c_str());
    }
    return Error();
  }

  std::string Address() const override { return addr_; }

 private:
  Error Fail(Error cause) const { return Make<OpError>("accept", net_, "", addr_, std::move(cause)); }

  detail::SharedFd fd_;
  const std::string net_;
  std::string addr_;
  std::shared_ptr<detail::Waker> closer_;
  const SocketFile file_;
  const uint16_t user_only_port_;
};

Error ListenError(const std::string& net, const std::string& addr, Error cause) {
  return Make<OpError>("listen", net, "", addr, std::move(cause));
}

// The bound socket's TCP port, 0 for any other.
uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// A listening, non-blocking socket bound to sa. With *user_only_port set,
// the bound port is marked before listen (a connection can be queued from
// then on) and *user_only_port says which, for the listener to unmark.
Result<int> BindListen(const detail::SockAddr& sa, int backlog, bool dual_stack, uint16_t* user_only_port = nullptr) {
  int fd = ::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return detail::Syscall("socket", errno);
  int one = 1, zero = 0;
  if (sa.ss.ss_family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, sa.sa(), sa.len) < 0) {
    int e = errno;
    ::close(fd);
    return detail::Syscall("bind", e);
  }
  if (user_only_port) {
    *user_only_port = BoundPort(fd);
    MarkUserOnlyPort(*user_only_port);
  }
  if (::listen(fd, backlog) < 0) {
    int e = errno;
    ::close(fd);
    if (user_only_port) UnmarkUserOnlyPort(std::exchange(*user_only_port, 0));
    return detail::Syscall("listen", e);
  }
  return fd;
}

Result<ListenerPtr> NewListener(int fd, const std::string& net, SocketFile file, uint16_t user_only_port = 0) {
  // An accepted socket inherits these from its listener: no system calls
  // per connection for them.
  if (net != "unix") detail::TuneTCP(fd);
  auto closer = detail::Waker::New();
  if (!closer) {
    ::close(fd);
    UnmarkUserOnlyPort(user_only_port);
    return closer.error();
  }
  return ListenerPtr(std::make_shared<SocketListener>(fd, net, *closer, std::move(file), user_only_port));
}

Result<ListenerPtr> ListenTCPNet(const std::string& net, const std::string& hostport, ListenOptions opts) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return ListenError(net, "", hp.error());
  int family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  auto addrs = detail::Resolve(Background(), hp->host, hp->port, family, /*passive=*/true);
  if (!addrs) return ListenError(net, "", addrs.error());
  // One socket per listener: the wildcard host takes the IPv6 one, which
  // also accepts IPv4; a name takes its first IPv4 address, as loopback
  // clients most often dial that.
  const detail::SockAddr* pick = &addrs->front();
  int prefer = hp->host.empty() && family == AF_UNSPEC ? AF_INET6 : AF_INET;
  for (const auto& a : *addrs)
    if (a.ss.ss_family == prefer) {
      pick = &a;
      break;
    }
  bool dual = hp->host.empty() && family == AF_UNSPEC && pick->ss.ss_family == AF_INET6;
  uint16_t user_only_port = 0;
  uint16_t* mark = opts.user_only ? &user_only_port : nullptr;
  auto fd = BindListen(*pick, opts.backlog, dual, mark);
  if (!fd && dual && ErrnoOf(fd.error()) == EAFNOSUPPORT) {
    for (const auto& a : *addrs)
      if (a.ss.ss_family == AF_INET) {
        fd = BindListen(a, opts.backlog, false, mark);
        break;
      }
  }
  if (!fd) return ListenError(net, detail::SockaddrString(pick->sa(), pick->len), fd.error());
  return NewListener(*fd, net, {}, user_only_port);
}

// True when a socket file still has a listener behind it.
bool SocketInUse(const detail::SockAddr& sa) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: do not remove it
  int r = ::connect(probe, sa.sa(), sa.len);
  int e = errno;
  ::close(probe);
  return r == 0 || e == EAGAIN || e == EINPROGRESS;
}

}  // namespace

Result<ListenerPtr> ListenTCP(const std::string& hostport, ListenOptions opts) {
  return ListenTCPNet("tcp", hostport, opts);
}

Result<ListenerPtr> ListenUnix(const std::string& path, ListenOptions opts) {
  auto sa = detail::UnixSockaddr(path, "bind");
  if (!sa) return ListenError("unix", path, sa.error());
  bool abstract = path[0] == '@';
  if (!abstract) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // Only a socket nobody listens on any more is ours to replace; a live
      // one or any other file is left alone and bind reports it.
      if (!S_ISSOCK(st.st_mode) || SocketInUse(*sa))
        return ListenError("unix", path, detail::Syscall("bind", EADDRINUSE));
      ::unlink(path.c_str());
    }
  }
  auto fd = BindListen(*sa, opts.backlog, false);
  if (!fd) return ListenError("unix", path, fd.error());
  SocketFile file;
  if (!abstract) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) file = {path, st.st_dev, st.st_ino};
  }
  return NewListener(*fd, "unix", std::move(file));
}

Result<ListenerPtr> Listen(const std::string& network, const std::string& address, ListenOptions opts) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return ListenTCPNet(network, address, opts);
  if (network == "unix") return ListenUnix(address, opts);
  return ListenError(network, "", New("unknown network " + network));
}

Result<ListenerPtr> FileListener(int fd, const std::string& name) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return ListenError("tcp", name, detail::Syscall("dup", errno));
  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockopt(dup, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) < 0 ||
      ::getsockname(dup, reinterpret_cast<sockaddr*>(&ss), &sl) < 0) {
    int e = errno;
    ::close(dup);
    return ListenError("tcp", name, detail::Syscall("getsockopt", e));
  }
  if (!listening || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
    ::close(dup);
    return ListenError("tcp", name, detail::Syscall("listen", EINVAL));
  }
  if (auto err = detail::SetNonBlocking(dup, true)) {
    ::close(dup);
    return ListenError("tcp", name, err);
  }
  return NewListener(dup, ss.ss_family == AF_INET ? "tcp4" : "tcp6", {});
}

}  // namespace base::net
