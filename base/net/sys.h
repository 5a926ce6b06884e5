// Internal to base/net: the POSIX pieces shared by socket streams, dialers
// and listeners. Not for use outside this folder.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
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
  bool closing() const { return (state_.load(std::memory_order_acquire) & kClosing) != 0; }

 private:
  // One word for the closing mark (bit 0) and the calls inside (the rest),
  // so entering and leaving, on every read and write, take no lock.
  // Whoever leaves it closing with no call inside closes the number: the
  // closer when none is inside, else the last call to leave.
  static constexpr uint32_t kClosing = 1;
  static constexpr uint32_t kUser = 2;
  const int fd_;
  std::atomic<uint32_t> state_{0};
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

// A read that would block first retries for a few microseconds when the
// bytes are likely that close (the answer of a peer on this machine, the
// next request of a client that sends them back to back): putting a task to
// sleep and waking it costs more than that, twice per round trip. Adaptive
// per stream: it spins only while its recent waits were short, sits out a
// growing number of waits after a spin that found nothing, and never spins
// when the process has no spare core (a bounded number of spinners, and
// none for a while once a read found them all busy; none on machines of
// fewer than four cores; none while the machine's run queue already fills
// every core). An idle connection's read therefore sleeps at once after its
// first long wait.
// One per stream's read side, used under that side's lock.
class ReadSpin {
 public:
  // Calls recv(fd, p, n, MSG_DONTWAIT) until it has an answer other than
  // "would block" or about min(budget, limit_us) has passed. Returns recv's
  // result (errno set when negative), or kGaveUp when it did not spin or
  // nothing came: the caller then waits as usual and reports with Waited.
  static constexpr ssize_t kGaveUp = -2;
  ssize_t Recv(int fd, char* p, size_t n, int64_t limit_us);
  // The same for a wait on descriptors: poll(fds, n, 0) until one is
  // ready, under the same rules. Returns poll's result or kGaveUp.
  int Poll(pollfd* fds, nfds_t n, int64_t limit_us);
  // True while no read may spin at all (no slots): the caller then skips
  // Recv and its wait needs no timing, which saves reading the clock
  // around every read.
  static bool Off();
  // The caller's own wait that followed kGaveUp ended after `us`.
  void Waited(int64_t us);
  // Microseconds on the steady clock, for timing a wait.
  static int64_t NowUs();

  // The longest spin, in microseconds.
  static constexpr int64_t kBudgetUs = 100;
  // Spins begun so far (for tests).
  uint32_t spins() const { return spins_; }

 private:
  // Calls attempt() (recv's or poll's "would block" as kGaveUp) while the
  // spin lasts; the rules above decide whether and how long.
  template <class Attempt>
  ssize_t Spin(int64_t limit_us, Attempt attempt);
  // A new connection's first bytes (a request after the connect, the
  // answer to the first request) are usually close.
  bool short_ = true;   // the last wait ended soon
  uint8_t fails_ = 0;   // spins in a row that found nothing
  uint16_t skip_ = 0;   // waits left to sit out before spinning again
  uint32_t spins_ = 0;
};

// How many reads may spin at once in this process is half the online
// cores less one, or QV_READ_SPIN_SLOTS from the environment. This sets
// the count whatever the cores and the machine's load, as the setting
// does; -1 goes back to the count from the cores. For tests.
void SetSpinSlots(int n);
// The slot a spin holds (ReadSpin takes its own; tests hold one to see
// what others do). False when a read should not spin now.
bool TakeSpinSlot(int64_t now_us);
void ReleaseSpinSlot();

}  // namespace base::net::detail
