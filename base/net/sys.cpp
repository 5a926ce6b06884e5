#include "base/net/sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net/neterror.h"

namespace base::net::detail {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int SharedFd::Enter() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_ || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void SharedFd::Leave() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--users_ == 0 && closing_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SharedFd::Close(bool shutdown_socket) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_) return false;
  closing_ = true;
  if (fd_ < 0) return true;
  if (shutdown_socket) ::shutdown(fd_, SHUT_RDWR);
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

bool SharedFd::closing() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closing_;
}

Result<std::shared_ptr<Waker>> Waker::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Syscall("eventfd", errno);
  return std::make_shared<Waker>(fd);
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() {
  uint64_t one = 1;
  // The counter only grows; a full counter is still readable, which is all
  // that matters.
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

Result<Ready> WaitFd(const Context& ctx, int fd, short events, const Waker* extra) {
  std::shared_ptr<Waker> ctx_waker;
  std::function<bool()> stop;
  if (!ctx.Done().is_nil()) {
    auto w = Waker::New();
    if (!w) return w.error();
    ctx_waker = *w;
    // The hook keeps the waker alive, so a hook still running after stop()
    // writes to a live descriptor.
    stop = AfterFunc(ctx, [w = ctx_waker] { w->Wake(); });
  }
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {fd, events, 0};
  int extra_at = -1, ctx_at = -1;
  if (extra) {
    extra_at = static_cast<int>(n);
    fds[n++] = {extra->fd(), POLLIN, 0};
  }
  if (ctx_waker) {
    ctx_at = static_cast<int>(n);
    fds[n++] = {ctx_waker->fd(), POLLIN, 0};
  }
  Result<Ready> out = Ready::kFd;
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      out = Syscall("poll", errno);
      break;
    }
    if (ctx_at >= 0 && fds[ctx_at].revents) {
      out = ContextError(ctx);
      break;
    }
    if (extra_at >= 0 && fds[extra_at].revents) {
      out = Ready::kWoken;
      break;
    }
    if (fds[0].revents) break;
  }
  if (stop) stop();
  return out;
}

Error ContextError(const Context& ctx) {
  Error e = ctx.Err();
  if (!e) return New("operation was canceled");  // not reached: only called once ctx ended
  if (Is(e, ErrDeadlineExceeded())) return WrapWithText(e, "i/o timeout");
  return WrapWithText(e, "operation was canceled");
}

std::string SockaddrString(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN];
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      std::string host = buf;
      if (in6->sin6_scope_id) {
        char ifname[IF_NAMESIZE];
        host += "%";
        host += if_indextoname(in6->sin6_scope_id, ifname) ? std::string(ifname)
                                                           : std::to_string(in6->sin6_scope_id);
      }
      return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t off = offsetof(sockaddr_un, sun_path);
      if (len <= off) return "";
      size_t n = len - off;
      if (un->sun_path[0] == '\0') return n > 1 ? "@" + std::string(un->sun_path + 1, n - 1) : "";
      return std::string(un->sun_path, strnlen(un->sun_path, n));
    }
    default:
      return "";
  }
}

std::string LocalAddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string RemoteAddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
}

Error SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Syscall("fcntl", errno);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return Syscall("fcntl", errno);
  return Error();
}

void TuneTCP(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int secs = 30;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Error Syscall(const char* name, int code) { return Make<SyscallError>(name, code); }

}  // namespace base::net::detail
