#include "base/net/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/net/hangup.h"
#include "base/net/neterror.h"
#include "base/net/sys.h"

namespace base::net {

namespace {

timespec TimespecOf(int64_t ns) { return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

std::string NetworkOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX) return "unix";
  return "tcp";
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd)
      : fd_(fd),
        net_(NetworkOf(fd)),
        local_(detail::LocalAddressOf(fd)),
        remote_(detail::RemoteAddressOf(fd)),
        unix_(net_ == "unix") {
    detail::SetNonBlocking(fd, false).Ignore();
  }

  Result<size_t> Read(char* p, size_t n) override {
    std::lock_guard<std::mutex> lk(read_mu_);
    detail::FdUse use(fd_);
    if (!use) return Fail("read", ErrClosed());
    if (n == 0) return size_t{0};
    return Receive(use.fd(), p, n, false);
  }

  // One recvmsg: a body's rest into the caller's memory, what follows
  // into the reader's buffer.
  Result<size_t> ReadV(const std::span<char>* parts, size_t n) override {
    std::lock_guard<std::mutex> lk(read_mu_);
    detail::FdUse use(fd_);
    if (!use) return Fail("read", ErrClosed());
    iovec iov[4];
    size_t k = 0;
    for (size_t i = 0; i < n && k < 4; ++i)
      if (!parts[i].empty()) iov[k++] = iovec{parts[i].data(), parts[i].size()};
    if (k == 0) return size_t{0};
    return Receive(use.fd(), nullptr, 0, false, INT64_MAX, iov, k);
  }

  // The socket's receive time-out does the waiting, set once and kept, so
  // a read that may give up costs one system call; a unix socket's read
  // waits in a poll bounded by the time instead (Receive).
  Result<size_t> ReadWithin(char* p, size_t n, Duration within) override {
    std::lock_guard<std::mutex> lk(read_mu_);
    detail::FdUse use(fd_);
    if (!use) return Fail("read", ErrClosed());
    if (n == 0) return size_t{0};
    int64_t us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(within).count());
    if (!unix_ && us != rcv_timeout_) {
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      if (::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) rcv_timeout_ = us;
    }
    if (!unix_ && rcv_timeout_ != us) {
      // No time-out on the socket: wait here first.
      timespec ts = TimespecOf(us * 1000);
      pollfd pf{use.fd(), POLLIN, 0};
      int r;
      do r = ::ppoll(&pf, 1, &ts, nullptr);
      while (r < 0 && errno == EINTR);
      if (r == 0) return size_t{0};
    }
    return Receive(use.fd(), p, n, true, us);
  }

  Result<size_t> Write(const char* p, size_t n) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    detail::FdUse use(fd_);
    if (!use) return Fail("write", ErrClosed());
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::send(use.fd(), p + done, n - done, MSG_NOSIGNAL);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      int e = errno;
      if (fd_.closing()) return Fail("write", ErrClosed());
      return Fail("write", detail::Syscall("write", e));
    }
    return n;
  }
  using Stream::Write;

  Result<size_t> WriteV(const std::string_view* parts, size_t n) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    detail::FdUse use(fd_);
    if (!use) return Fail("write", ErrClosed());
    constexpr size_t kMax = 16;
    iovec iov[kMax];
    size_t total = 0;
    while (n > 0) {
      size_t k = 0;
      for (; k < n && k < kMax; ++k) iov[k] = iovec{const_cast<char*>(parts[k].data()), parts[k].size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = k;
      ssize_t r = ::sendmsg(use.fd(), &msg, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (fd_.closing()) return Fail("write", ErrClosed());
        return Fail("write", detail::Syscall("write", e));
      }
      total += static_cast<size_t>(r);
      // Skip what went out; a partial piece continues where it stopped.
      size_t sent = static_cast<size_t>(r);
      size_t i = 0;
      while (i < k && sent >= iov[i].iov_len) sent -= iov[i++].iov_len;
      if (i < k && sent > 0) {
        // The rest of a piece goes through the plain loop, then the others.
        const char* p = static_cast<const char*>(iov[i].iov_base) + sent;
        size_t left = iov[i].iov_len - sent;
        while (left > 0) {
          ssize_t w = ::send(use.fd(), p, left, MSG_NOSIGNAL);
          if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            if (fd_.closing()) return Fail("write", ErrClosed());
            return Fail("write", detail::Syscall("write", e));
          }
          p += w;
          left -= static_cast<size_t>(w);
          total += static_cast<size_t>(w);
        }
        ++i;
      }
      parts += i;
      n -= i;
    }
    return total;
  }

  Error CloseWrite() override {
    detail::FdUse use(fd_);
    if (!use) return Fail("close", ErrClosed());
    if (::shutdown(use.fd(), SHUT_WR) < 0) return Fail("close", detail::Syscall("shutdown", errno));
    return Error();
  }

  Error Close() override {
    fd_.Close(/*shutdown_socket=*/true);
    ReleaseWatch();
    return Error();
  }

  ~SocketStream() override { ReleaseWatch(); }

  bool WatchHangup(std::function<void()> gone) override { return Watch(std::move(gone), detail::HangupWatch::kHangup); }
  bool WatchHangupCall(std::shared_ptr<void> obj, void (*call)(void*)) override {
    std::unique_lock<std::mutex> lk(watch_mu_);
    if (!EnterWatch()) {
      lk.unlock();
      call(obj.get());
      return true;
    }
    return watch_.ArmCall(watch_fd_, std::move(obj), call, detail::HangupWatch::kBroken);
  }
  bool WatchReadable(std::function<void()> ready) override {
    return Watch(std::move(ready), detail::HangupWatch::kReadable);
  }

  bool WaitReadable(Duration within) override {
    detail::FdUse use(fd_);
    if (!use) return true;  // closed: the read reports it
    auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(within).count());
    timespec ts = TimespecOf(ns);
    pollfd p{use.fd(), POLLIN, 0};
    for (;;) {
      int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;  // a signal starts the short wait again
      return r != 0;
    }
  }

  void UnwatchHangup() override { watch_.Disarm(); }

 private:
  // One receive under read_mu_, after a short spin when the bytes are
  // likely close (sys.h); a gathering receive (iovs) does not spin. The
  // receive time-out ReadWithin leaves on the socket makes a read that may
  // give up return no bytes, and a plain read wait on.
  Result<size_t> Receive(int fd, char* p, size_t n, bool may_give_up, int64_t limit_us = INT64_MAX,
                         iovec* iov = nullptr, size_t iovs = 0) {
    using detail::ReadSpin;
    // With spinning off the wait is not timed: what it would teach the
    // spin is of no use until slots come back.
    const bool no_spin = iovs || ReadSpin::Off();
    ssize_t r = no_spin ? ReadSpin::kGaveUp : spin_.Recv(fd, p, n, limit_us);
    const bool timed = !no_spin && r == ReadSpin::kGaveUp;
    const int64_t start = timed ? ReadSpin::NowUs() : 0;
    bool known_empty = timed;
    for (;;) {
      if (r == ReadSpin::kGaveUp) {
        if (unix_) {
          r = WaitThenReceive(fd, p, n, iov, iovs, may_give_up ? limit_us : -1, known_empty);
          known_empty = true;
        } else {
          r = iovs ? ReceiveV(fd, iov, iovs, 0) : ::recv(fd, p, n, 0);
        }
      }
      if (r > 0) {
        if (timed) spin_.Waited(ReadSpin::NowUs() - start);
        return static_cast<size_t>(r);
      }
      // Close shuts the socket, so a read blocked across it sees an end of
      // stream that is ours, not the peer's.
      if (fd_.closing()) return Fail("read", ErrClosed());
      if (r == 0) return ErrEOF();
      if (errno == EINTR) {
        r = ReadSpin::kGaveUp;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (may_give_up) {
          spin_.Waited(INT64_MAX);  // nothing came: a long wait
          return size_t{0};
        }
        if (unix_) {
          r = ReadSpin::kGaveUp;  // readable, yet taken meanwhile: wait again
          continue;
        }
        if (rcv_timeout_ > 0) {
          pollfd pf{fd, POLLIN, 0};
          ::poll(&pf, 1, -1);
          r = ReadSpin::kGaveUp;
          continue;
        }
      }
      return Fail("read", detail::Syscall("read", errno));
    }
  }

  static ssize_t ReceiveV(int fd, iovec* iov, size_t iovs, int flags) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovs;
    return ::recvmsg(fd, &msg, flags);
  }

  // A reader asleep in a unix socket's recv is also woken each time the
  // peer takes bytes this side sent (the kernel's write-space wake reaches
  // every sleeper on the socket), a wake-up and a sleep for nothing per
  // message; a poll for POLLIN sleeps through those. known_empty: a spin
  // just found nothing, so the wait comes first. limit_us < 0 waits for
  // ever; a wait that runs out reports EAGAIN.
  static ssize_t WaitThenReceive(int fd, char* p, size_t n, iovec* iov, size_t iovs, int64_t limit_us,
                                 bool known_empty) {
    auto receive = [&] { return iovs ? ReceiveV(fd, iov, iovs, MSG_DONTWAIT) : ::recv(fd, p, n, MSG_DONTWAIT); };
    if (!known_empty) {
      ssize_t r = receive();
      if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
    }
    pollfd pf{fd, POLLIN, 0};
    int pr;
    if (limit_us < 0) {
      pr = ::poll(&pf, 1, -1);
    } else {
      timespec ts = TimespecOf(limit_us * 1000);
      pr = ::ppoll(&pf, 1, &ts, nullptr);
    }
    if (pr < 0) return -1;  // EINTR: the caller waits again
    if (pr == 0) {
      errno = EAGAIN;
      return -1;
    }
    return receive();
  }

  // watch_mu_ held. False when the stream is closed: the watch's hook runs
  // at once, as for a hang-up.
  bool EnterWatch() {
    if (watch_fd_ < 0) {
      // The watch holds the descriptor's number until it is released, so
      // the watcher never sees a reused number.
      watch_fd_ = fd_.Enter();
      if (watch_fd_ < 0) return false;
    }
    return true;
  }

  bool Watch(std::function<void()> gone, detail::HangupWatch::Mode mode) {
    std::unique_lock<std::mutex> lk(watch_mu_);
    if (!EnterWatch()) {
      lk.unlock();
      gone();
      return true;
    }
    return watch_.Arm(watch_fd_, std::move(gone), mode);
  }

 public:

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

  int Dup() {
    detail::FdUse use(fd_);
    return use ? ::fcntl(use.fd(), F_DUPFD_CLOEXEC, 0) : -1;
  }

  // Holds this stream's read side and to's write side while fn runs.
  bool WithReadFd(SocketStream& to, const std::function<void(int, int)>& fn) {
    std::scoped_lock lk(read_mu_, to.write_mu_);
    detail::FdUse in(fd_);
    detail::FdUse out(to.fd_);
    if (!in || !out) return false;
    if (rcv_timeout_ > 0) {
      // A splice would give up at the receive time-out of ReadWithin.
      timeval tv{0, 0};
      if (::setsockopt(in.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) rcv_timeout_ = 0;
    }
    fn(in.fd(), out.fd());
    return true;
  }

 private:
  Error Fail(const char* op, Error cause) const {
    return Make<OpError>(op, net_, local_, remote_, std::move(cause));
  }

  void ReleaseWatch() {
    std::lock_guard<std::mutex> lk(watch_mu_);
    if (watch_fd_ < 0) return;
    watch_.Release(watch_fd_);
    watch_fd_ = -1;
    fd_.Leave();
  }

  detail::SharedFd fd_;
  std::mutex watch_mu_;  // guards watch_fd_
  int watch_fd_ = -1;    // held in fd_ while the watch may use it
  detail::HangupWatch watch_;
  // One reader and one writer at a time, so a Write's bytes never interleave
  // with another Write's.
  std::mutex read_mu_, write_mu_;  // held for a whole Read, a whole Write
  int64_t rcv_timeout_ = 0;  // µs of SO_RCVTIMEO, 0 for none; guarded by read_mu_
  detail::ReadSpin spin_;    // guarded by read_mu_
  const std::string net_, local_, remote_;
  const bool unix_;
};

}  // namespace

bool detail::WithSocketFds(Stream& from, Stream& to, const std::function<void(int, int)>& fn) {
  auto* in = dynamic_cast<SocketStream*>(&from);
  auto* out = dynamic_cast<SocketStream*>(&to);
  if (!in || !out || in == out) return false;
  return in->WithReadFd(*out, fn);
}

int detail::DupSocketFd(Stream& s) {
  auto* sock = dynamic_cast<SocketStream*>(&s);
  return sock ? sock->Dup() : -1;
}

StreamPtr NewSocketStream(int fd) { return std::make_shared<SocketStream>(fd); }

Result<std::pair<StreamPtr, StreamPtr>> StreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return Wrap(detail::Syscall("socketpair", errno), "stream pair");
  return std::make_pair(NewSocketStream(fds[0]), NewSocketStream(fds[1]));
}

}  // namespace base::net
