#include "base/net/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/net/neterror.h"
#include "base/net/socket.h"

namespace base::net {

namespace {

constexpr size_t kBuffer = 256 * 1024;

// A relay's buffer starts small and doubles while reads fill it: a quiet
// connection keeps the first size, a bulk one soon moves a MiB per read
// and per write, taking each socket's lock once per MiB.
constexpr size_t kRelayFirst = 64 * 1024;
constexpr size_t kRelayMost = 1 << 20;

// A reset or a broken pipe is the peer going away, as a close is.
bool PeerGone(int e) { return e == ECONNRESET || e == EPIPE || e == ENOTCONN; }

Error SysError(const char* call, int e) { return Errorf("{}: {}", call, fs::ErrnoText(e)); }

// The buffer copy between descriptors.
Error CopyBuffered(int from, int to) {
  size_t size = kRelayFirst;
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    ssize_t n = ::recv(from, buf.get(), size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (PeerGone(errno)) return Error();
      return SysError("read", errno);
    }
    if (n == 0) return Error();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::send(to, buf.get() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        if (PeerGone(errno)) return Error();
        return SysError("write", errno);
      }
      done += w;
    }
    if (static_cast<size_t>(n) == size && size < kRelayMost) {
      size *= 2;
      buf.reset(new char[size]);
    }
  }
}

// splice into a socket has no MSG_NOSIGNAL: a peer gone would raise
// SIGPIPE and end the process. The signal is blocked on this thread while
// the copy runs, and one raised meanwhile is taken before it is unblocked.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~NoSigpipe() {
    if (!blocked_) return;
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

struct PipePair {
  int fds[2] = {-1, -1};
  ~PipePair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// The spliced copy. Sets *refused, with nothing moved, when the kernel
// does not splice these descriptors.
Error CopySpliced(int from, int to, bool* refused) {
  NoSigpipe quiet;
  PipePair p;
  if (::pipe2(p.fds, O_CLOEXEC) != 0) {
    *refused = true;
    return Error();
  }
  ::fcntl(p.fds[1], F_SETPIPE_SZ, 1 << 20);  // a larger pipe where allowed; 64 KiB otherwise
  size_t chunk = static_cast<size_t>(std::max(::fcntl(p.fds[1], F_GETPIPE_SZ), 65536));
  bool moved = false;
  for (;;) {
    ssize_t n = ::splice(from, nullptr, p.fds[1], nullptr, chunk, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !moved && (errno == EINVAL || errno == ENOSYS)) {
      *refused = true;
      return Error();
    }
    if (n < 0) {
      if (PeerGone(errno)) return Error();
      return SysError("splice", errno);
    }
    if (n == 0) return Error();
    moved = true;
    for (ssize_t left = n; left > 0;) {
      ssize_t w = ::splice(p.fds[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int e = w < 0 ? errno : EPIPE;
        if (PeerGone(e)) return Error();
        return SysError("splice", e);
      }
      left -= w;
    }
  }
}

// The bounded copies: they stop after n bytes (or at from's end), the
// count in *moved. A failure on to's side sets *to_failed.
Error CopyBufferedN(int from, int to, int64_t n, int64_t* moved, bool* to_failed) {
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  while (*moved < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - *moved, static_cast<int64_t>(kBuffer)));
    ssize_t got = ::recv(from, buf.get(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return PeerGone(errno) ? Error() : SysError("read", errno);
    if (got == 0) return Error();
    for (ssize_t done = 0; done < got;) {
      ssize_t w = ::send(to, buf.get() + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *to_failed = true;
        return SysError("write", errno);
      }
      done += w;
    }
    *moved += got;
  }
  return Error();
}

Error CopySplicedN(int from, int to, int64_t n, int64_t* moved, bool* to_failed, bool* refused) {
  NoSigpipe quiet;
  PipePair p;
  if (::pipe2(p.fds, O_CLOEXEC) != 0) {
    *refused = true;
    return Error();
  }
  ::fcntl(p.fds[1], F_SETPIPE_SZ, 1 << 20);
  size_t chunk = static_cast<size_t>(std::max(::fcntl(p.fds[1], F_GETPIPE_SZ), 65536));
  while (*moved < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - *moved, static_cast<int64_t>(chunk)));
    ssize_t got = ::splice(from, nullptr, p.fds[1], nullptr, want, SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && *moved == 0 && (errno == EINVAL || errno == ENOSYS)) {
      *refused = true;
      return Error();
    }
    if (got < 0) return PeerGone(errno) ? Error() : SysError("splice", errno);
    if (got == 0) return Error();
    for (ssize_t left = got; left > 0;) {
      ssize_t w = ::splice(p.fds[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *to_failed = true;
        return SysError("splice", w < 0 ? errno : EPIPE);
      }
      left -= w;
    }
    *moved += got;
  }
  return Error();
}

bool NormalEnd(const Error& err) { return Is(err, ErrEOF()) || Is(err, ErrClosed()) || PeerGone(ErrnoOf(err)); }

}  // namespace

Error CopySockets(int from, int to, CopyOptions o) {
  Error err;
  bool refused = o.mode != CopyMode::kSplice;
  if (!refused) err = CopySpliced(from, to, &refused);
  // A refusal leaves the pipe empty, so the buffer takes over losing nothing.
  if (refused) err = CopyBuffered(from, to);
  if (!err && o.half_close) ::shutdown(to, SHUT_WR);
  return err;
}

Result<int64_t> CopySocketsN(int from, int to, int64_t n, bool* to_failed) {
  bool ignored = false;
  bool& failed = to_failed ? *to_failed : ignored;
  failed = false;
  int64_t moved = 0;
  bool refused = false;
  Error err = CopySplicedN(from, to, n, &moved, &failed, &refused);
  if (refused) err = CopyBufferedN(from, to, n, &moved, &failed);
  if (err) return err;
  return moved;
}

Error Copy(Stream& from, Stream& to, CopyOptions o) {
  Error err;
  if (detail::WithSocketFds(from, to, [&](int in, int out) {
        TuneRelaySocket(in);
        TuneRelaySocket(out);
        err = CopySockets(in, out, o);
      }))
    return err;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    auto n = from.Read(buf.get(), kBuffer);
    if (!n) {
      if (!NormalEnd(n.error())) return n.error();
      break;
    }
    if (auto w = to.Write(buf.get(), *n); !w) {
      if (!NormalEnd(w.error())) return w.error();
      return Error();
    }
  }
  if (o.half_close) to.CloseWrite().Ignore();
  return Error();
}

bool LoopbackPeers(int fd) {
  auto loopback = [](const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
      return (ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr) >> 24) == 127;
    if (ss.ss_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  };
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  return loopback(self) && loopback(peer);
}

void TuneRelaySocket(int fd) {
  int sz = 2 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  // Loopback has no congestion to control, and a pacing congestion control
  // (the system's default may be one) meters every hop of the relay with
  // timers: under load that halves a relay's throughput. Reno never paces
  // and any process may choose it.
  if (LoopbackPeers(fd)) {
    static constexpr char kReno[] = "reno";
    ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
  }
}

}  // namespace base::net
