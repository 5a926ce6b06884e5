/*
 * Opens loopback TCP listeners and connections, and copies bytes both ways between two sockets. A
 * wait in poll can be cut short because it also watches an eventfd: Close writes to the
 * listener's, the end of a context to the dial's. Forward ties the parts together: it dials with
 * retries, gives the connected descriptor to Relay and closes it when the relay returns.
 * Descriptors are plain ints, so a context hook must be released before the numbers it uses are
 * closed.
 */
#include "agent/pkg/services/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/fs.h"
#include "base/net/relay.h"
#include "base/retry.h"
#include "base/task.h"

namespace agent::services {

namespace {

// One instance serves the whole process, so Accept returns the very sentinel that IsClosed later
// looks for.
const base::Error& ErrClosed() {
  static const base::Error e = base::Sentinel("use of closed network connection");
  return e;
}

// The error number is a parameter, not read from errno here, because callers often have to close a
// descriptor before they can report.
base::Error Sys(const std::string& op, const std::string& addr, const char* call, int code) {
  return base::Errorf("{} tcp {}: {}: {}", op, addr, call, base::fs::ErrnoText(code));
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

sockaddr_in LoopbackAddr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Clears O_NONBLOCK and keeps the other status flags. If the flags cannot be read, the descriptor
// stays as it was.
void SetBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Runs a hook at the end of a context on descriptors that the caller
// closes later: Release waits for a hook under way and stops any later
// one, so a hook never touches a descriptor number that was reused.
// Any task may call Release; the hook runs on the task that ends ctx.
class EndHook {
 public:
  // fn is stored before the hook is registered, since ctx may end at any moment after that. The
  // hook holds only a weak reference, so one that fires after this object is gone finds no state
  // and does nothing.
  EndHook(const base::Context& ctx, std::function<void()> fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    std::weak_ptr<State> weak = state_;
    stop_ = base::AfterFunc(ctx, [weak] {
      if (auto st = weak.lock()) {
        std::lock_guard<std::mutex> lk(st->mu);
        if (!st->released) st->fn();
      }
    });
  }
  ~EndHook() { Release(); }

  // May run more than once, as the destructor repeats it after an explicit call. It must not be
  // called from fn itself, which runs with mu held and would deadlock.
  void Release() {
    if (stop_) stop_();
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->released = true;
  }

 private:
  struct State {
    std::mutex mu;  // guards released; held while fn runs
    bool released = false;
    std::function<void()> fn;
  };
  std::shared_ptr<State> state_;
  std::function<bool()> stop_;
};

}  // namespace

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Listen(uint16_t port) {
  std::string addr = Loopback(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Sys("listen", addr, "socket", errno);
  int one = 1;
  // Reopening a port whose old connections linger in TIME_WAIT must work.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = LoopbackAddr(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // close may overwrite errno, so the code is saved first.
    int e = errno;
    ::close(fd);
    return Sys("listen", addr, "bind", e);
  }
  if (::listen(fd, 4096) < 0) {
    int e = errno;
    ::close(fd);
    return Sys("listen", addr, "listen", e);
  }
  // Reads the bound address back into sa. With port 0 the kernel has chosen the number, and this
  // is how Port() comes to report it.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Sys("listen", addr, "eventfd", e);
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, wake, ntohs(sa.sin_port)));
}

LoopbackListener::~LoopbackListener() {
  Release();
  ::close(wake_);
}

// Setting fd_ to -1 makes a second call, such as the destructor's, a no-op. wake_ stays open until
// destruction, so Close still has a valid descriptor after Release.
void LoopbackListener::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

base::Result<int> LoopbackListener::Accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Sys("accept", Loopback(port_), "poll", errno);
    }
    // Checked before the socket, so a closed listener reports the closed error even when a
    // connection is waiting.
    if (p[1].revents) return ErrClosed();
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // An interrupted call or a peer that gave up before being accepted says nothing about the
      // listener, so the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Sys("accept", Loopback(port_), "accept", errno);
    }
    SetBlocking(c);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }
}

// Nothing reads the eventfd, so its counter stays above zero and every later poll in Accept
// returns at once. A second call only raises it from 1 to 2.
void LoopbackListener::Close() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool LoopbackListener::IsClosed(const base::Error& err) { return base::Is(err, ErrClosed()); }

base::Result<int> DialLoopback(const base::Context& parent, uint16_t port, base::Duration timeout) {
  std::string addr = Loopback(port);
  // The derived context ends on the timeout or with the parent, so the one hook below covers both.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    cancel();
    return Sys("dial", addr, "socket", errno);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    cancel();
    return Sys("dial", addr, "eventfd", e);
  }
  EndHook hook(ctx, [wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  // Every exit after the hook is set goes through here. The hook is released first: cancel ends
  // ctx, and a hook still armed could write to the number of the closed eventfd. The socket is
  // closed on an error and otherwise passes to the caller in blocking mode.
  auto finish = [&](base::Error err) -> base::Result<int> {
    hook.Release();
    ::close(wake);
    cancel();
    if (err) {
      ::close(fd);
      return err;
    }
    SetBlocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  };
  sockaddr_in sa = LoopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return finish(base::Error());
  // A connect interrupted by a signal carries on in the background like one in progress, so both
  // wait for the socket to become writable.
  if (errno != EINPROGRESS && errno != EINTR) return finish(Sys("dial", addr, "connect", errno));
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(Sys("dial", addr, "poll", errno));
    }
    if (p[1].revents) return finish(base::Wrapf(ctx.Err(), "dial tcp {}", addr));
    if (p[0].revents) break;
  }
  // Poll also wakes for a failed connect. SO_ERROR holds the real outcome, with 0 for success.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return finish(Sys("dial", addr, "connect", soerr));
  // A connect to a free port of the ephemeral range can, rarely, meet
  // itself (simultaneous open): that is no connection at all.
  sockaddr_in self{};
  socklen_t slen = sizeof self;
  // For example, a dial to 41234 may be given 41234 as its own source port. Both ends are then the
  // same socket, which is reported as a refused connection.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0 && self.sin_port == sa.sin_port &&
      self.sin_addr.s_addr == sa.sin_addr.s_addr)
    return finish(Sys("dial", addr, "connect", ECONNREFUSED));
  return finish(base::Error());
}

base::Error Relay(const base::Context& ctx, int a, int b, RelayCopy how) {
  base::net::TuneRelaySocket(a);
  base::net::TuneRelaySocket(b);
  // The end of ctx shuts both sockets, which wakes the pumps at once.
  EndHook hook(ctx, [a, b] {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  });
  base::net::CopyOptions o{.mode = how == RelayCopy::kSplice ? base::net::CopyMode::kSplice : base::net::CopyMode::kBuffer,
                           .half_close = true};
  // Room for one value lets the second pump deliver its result and finish while this task is still
  // copying.
  auto back = base::MakeChan<base::Error>(1);
  base::Go([a, b, back, o] { back.Send(base::net::CopySockets(b, a, o)).Ignore(); }, "services-relay");
  base::Error there = base::net::CopySockets(a, b, o);
  if (there) {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }
  // Waiting for the other pump means neither task uses a or b after the return, so the caller can
  // close them.
  base::Error err = back.Recv().value_or(base::Error());
  hook.Release();
  // The shutdown by the hook can make the copies fail or end early, so the context's error takes
  // precedence over theirs.
  if (ctx.Err()) return ctx.Err();
  return there ? there : err;
}

// Only the dial is retried: once Relay has started, bytes may already have been taken from local.
// dial_timeout applies to each attempt, not to their sum.
base::Error Forward(const base::Context& ctx, int local, uint16_t port, base::Duration dial_timeout) {
  int remote = -1;
  base::Error err = base::retry::Do(
      ctx,
      [&]() -> base::Error {
        auto fd = DialLoopback(ctx, port, dial_timeout);
        if (!fd) return fd.error();
        remote = *fd;
        return base::Error();
      },
      base::retry::Attempts(5), base::retry::Delay(std::chrono::milliseconds(100)),
      base::retry::DelayType(base::retry::BackOffDelay), base::retry::MaxJitter(std::chrono::milliseconds(100)));
  if (err) return err;
  err = Relay(ctx, local, remote);
  ::close(remote);
  return err;
}

}  // namespace agent::services
