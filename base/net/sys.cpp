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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/net/neterror.h"

namespace base::net::detail {

SharedFd::~SharedFd() {
  // Closing, with no call left inside, has closed it already.
  if (fd_ >= 0 && !(state_.load(std::memory_order_acquire) & kClosing)) ::close(fd_);
}

int SharedFd::Enter() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  do {
    if ((s & kClosing) || fd_ < 0) return -1;
  } while (!state_.compare_exchange_weak(s, s + kUser, std::memory_order_acquire, std::memory_order_relaxed));
  return fd_;
}

void SharedFd::Leave() {
  if (state_.fetch_sub(kUser, std::memory_order_acq_rel) == (kUser | kClosing) && fd_ >= 0) ::close(fd_);
}

bool SharedFd::Close(bool shutdown_socket) {
  // Marks it closing and enters at once, so the number stays open for the
  // shutdown even when the last call leaves meanwhile.
  uint32_t s = state_.load(std::memory_order_relaxed);
  do {
    if (s & kClosing) return false;
  } while (!state_.compare_exchange_weak(s, (s + kUser) | kClosing, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  if (shutdown_socket && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  Leave();
  return true;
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

namespace {

int OnlineCores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Half the cores less one: the spinners' peers (the task that will answer,
// other work of the process) keep the rest.
int SlotsFor(int cores) { return cores >= 4 ? cores / 2 - 1 : 0; }

struct SpinPolicy {
  explicit SpinPolicy(const char* setting)
      : slots(setting ? std::max(0, std::atoi(setting)) : SlotsFor(OnlineCores())), watch_load(setting == nullptr) {}
  std::atomic<int> slots;
  // Set unless the slots were given: a count given is used whatever the
  // machine's load.
  std::atomic<bool> watch_load;
  std::atomic<int> spinners{0};
  // Until when (µs of the steady clock) no read spins: a read found every
  // slot taken then.
  std::atomic<int64_t> crowded_until{0};
};

SpinPolicy& Policy() {
  static SpinPolicy p([] {
    const char* v = std::getenv("QV_READ_SPIN_SLOTS");
    return v && *v ? v : nullptr;
  }());
  return p;
}

// Whether the machine had an idle core when last looked at. The kernel's
// count of runnable tasks is read at most every few milliseconds, by
// whichever spinner finds the last look stale, through a descriptor kept
// open for it.
constexpr int64_t kLoadEveryUs = 5000;
std::atomic<int64_t> load_seen_us{-kLoadEveryUs};
std::atomic<bool> core_idle{true};

bool MachineHasIdleCore(int64_t now_us) {
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no way to tell: the slot bound alone holds
  int64_t seen = load_seen_us.load(std::memory_order_relaxed);
  if (now_us - seen < kLoadEveryUs || !load_seen_us.compare_exchange_strong(seen, now_us))
    return core_idle.load(std::memory_order_relaxed);
  // "0.50 0.40 0.30 3/250 1234": the fourth field counts runnable tasks,
  // this one among them.
  char buf[128];
  ssize_t r = ::pread(fd, buf, sizeof buf - 1, 0);
  if (r <= 0) return core_idle.load(std::memory_order_relaxed);
  buf[r] = '\0';
  const char* p = buf;
  for (int field = 0; field < 3 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  static const int cores = OnlineCores();
  bool idle = p && std::atoi(p) < cores;
  core_idle.store(idle, std::memory_order_relaxed);
  return idle;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void SetSpinSlots(int n) {
  SpinPolicy& p = Policy();
  p.slots = n < 0 ? SlotsFor(OnlineCores()) : n;
  p.watch_load = n < 0;
  p.crowded_until = 0;
}

int64_t ReadSpin::NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long no read spins after one found every slot taken.
constexpr int64_t kCrowdedUs = 2000;

bool TakeSpinSlot(int64_t now_us) {
  SpinPolicy& pol = Policy();
  const int slots = pol.slots.load(std::memory_order_relaxed);
  if (slots == 0 || now_us < pol.crowded_until.load(std::memory_order_relaxed)) return false;
  if (pol.spinners.fetch_add(1, std::memory_order_acq_rel) >= slots) {
    pol.spinners.fetch_sub(1, std::memory_order_acq_rel);
    pol.crowded_until.store(now_us + kCrowdedUs, std::memory_order_relaxed);
    return false;
  }
  if (pol.watch_load.load(std::memory_order_relaxed) && !MachineHasIdleCore(now_us)) {
    pol.spinners.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void ReleaseSpinSlot() { Policy().spinners.fetch_sub(1, std::memory_order_acq_rel); }

bool ReadSpin::Off() { return Policy().slots.load(std::memory_order_relaxed) == 0; }

template <class Attempt>
ssize_t ReadSpin::Spin(int64_t limit_us, Attempt attempt) {
  if (!short_) return kGaveUp;
  if (skip_ > 0) {
    --skip_;
    return kGaveUp;
  }
  const int64_t start = NowUs();
  if (!TakeSpinSlot(start)) return kGaveUp;
  ++spins_;
  const int64_t end = start + std::min(kBudgetUs, limit_us);
  ssize_t r;
  for (;;) {
    r = attempt();
    if (r != kGaveUp) break;
    if (NowUs() >= end) break;
    for (int i = 0; i < 8; ++i) CpuRelax();
  }
  int e = errno;
  ReleaseSpinSlot();
  if (r == kGaveUp) {
    // Sit out 1, 2, 4, ... 64 waits before the next try.
    skip_ = static_cast<uint16_t>(1u << std::min<uint8_t>(fails_, 6));
    if (fails_ < 255) ++fails_;
    short_ = false;
  } else {
    fails_ = 0;
  }
  errno = e;
  return r;
}

ssize_t ReadSpin::Recv(int fd, char* p, size_t n, int64_t limit_us) {
  return Spin(limit_us, [&]() -> ssize_t {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kGaveUp;
    return r;
  });
}

int ReadSpin::Poll(pollfd* fds, nfds_t n, int64_t limit_us) {
  return static_cast<int>(Spin(limit_us, [&]() -> ssize_t {
    int r = ::poll(fds, n, 0);
    if (r == 0 || (r < 0 && errno == EINTR)) return kGaveUp;
    return r;
  }));
}

// A wait that slept includes the wake-up, so it counts as short up to
// twice the budget.
void ReadSpin::Waited(int64_t us) { short_ = us < 2 * kBudgetUs; }

}  // namespace base::net::detail
