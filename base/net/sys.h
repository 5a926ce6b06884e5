// Internal to base/net: the POSIX pieces shared by socket streams, dialers
// and listeners. Not for use outside this folder.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace base::net::detail {

// A descriptor shared by calls on several tasks. Close() marks it closed
// (optionally shutting the socket so blocked calls return) and the number
// itself is released only once the last call has left, so it can never be
// reused under a call still running.
// Any task may call any member at once.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // Enters a call: the descriptor, or -1 once closing has begun.
  int Enter();
  void Leave();
  // False when it was already closed.
  bool Close(bool shutdown_socket);
  bool closing() const;

 private:
  mutable std::mutex mu_;  // guards fd_, users_ and closing_
  int fd_;
  int users_ = 0;
  bool closing_ = false;
};

// Holds a call inside a SharedFd for a scope.
// Scoped to one task.
class FdUse {
 public:
  explicit FdUse(SharedFd& s) : s_(s), fd_(s.Enter()) {}
  ~FdUse() {
    if (fd_ >= 0) s_.Leave();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  SharedFd& s_;
  int fd_;
};

// An eventfd that another task makes readable to wake a poll. Once woken it
// stays readable, so every poller sees it.
// Any task may wake it; any number may poll it at once.
class Waker {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Waker>> New();
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Ready { kFd, kWoken };

// Waits until fd has one of events, `extra` is woken (kWoken), or ctx ends
// (ContextError). Wakes at once on the context's end; never sleeps in steps.
[[nodiscard]] Result<Ready> WaitFd(const Context& ctx, int fd, short events, const Waker* extra = nullptr);

// The error for a context that ended during a network call, worded as a
// network error ("i/o timeout", "operation was canceled") and wrapping
// ctx.Err() so Is(err, ErrDeadlineExceeded()) holds.
Error ContextError(const Context& ctx);

// "127.0.0.1:80", "[::1]:80", a unix path, "@name" for abstract unix
// sockets, "" for unnamed ones.
std::string SockaddrString(const sockaddr* sa, socklen_t len);
std::string LocalAddressOf(int fd);
std::string RemoteAddressOf(int fd);

[[nodiscard]] Error SetNonBlocking(int fd, bool on);
// TCP_NODELAY and keep-alive probes, as connections to peers want.
void TuneTCP(int fd);

Error Syscall(const char* name, int code);

}  // namespace base::net::detail
