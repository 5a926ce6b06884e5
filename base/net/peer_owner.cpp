#include "base/net/peer_owner.h"

#include <atomic>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/net/addr.h"

namespace base::net {
namespace {

// An IP address and port; a v4-mapped IPv6 address counts as IPv4.
struct IPPort {
  bool v4 = false;
  in_addr a4{};
  in6_addr a6{};
  uint16_t port = 0;
};

bool ParseIPPort(std::string_view hostport, IPPort* out) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return false;
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
  if (hp->port.empty() || *end != '\0' || port > 65535) return false;
  out->port = static_cast<uint16_t>(port);
  if (inet_pton(AF_INET, hp->host.c_str(), &out->a4) == 1) {
    out->v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, hp->host.c_str(), &out->a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&out->a6)) {
    out->v4 = true;
    std::memcpy(&out->a4, &out->a6.s6_addr[12], 4);
  }
  return true;
}

bool IsLoopback(const IPPort& a) {
  if (a.v4) return (ntohl(a.a4.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&a.a6);
}

// The tables print each 32-bit word of an address as the number it is in
// this machine's byte order, and the port as a number.
std::string TableForm4(const IPPort& a) {
  uint32_t w;
  std::memcpy(&w, &a.a4, 4);
  return fmt::format("{:08X}:{:04X}", w, a.port);
}

std::string TableForm6(const in6_addr& addr, uint16_t port) {
  uint32_t w[4];
  std::memcpy(w, &addr, 16);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], port);
}

in6_addr Mapped(const in_addr& a4) {
  in6_addr a6{};
  a6.s6_addr[10] = 0xff;
  a6.s6_addr[11] = 0xff;
  std::memcpy(&a6.s6_addr[12], &a4, 4);
  return a6;
}

// What the kernel has of the peer's socket: one whose uid is its owner's
// (held by a process, or closed by it with its last bytes still on the
// way), the time-wait entry left of a closed one (which keeps no owner),
// or nothing.
enum class Found { kOwned, kLeft, kNone };

// The states of a socket its process has closed while the kernel still
// has the whole socket, with its owner: the last bytes or the end on the
// way (FIN_WAIT1, CLOSING, LAST_ACK) or the other end's awaited
// (FIN_WAIT2). Any other state without a process says nothing of one.
bool ClosingState(unsigned state) { return state == 4 || state == 5 || state == 9 || state == 11; }

// The timer of a time-wait entry, as both the diagnostics and the tables
// tell it: such an entry is no socket, its uid always 0.
constexpr unsigned kTimeWaitTimer = 3;

// Whether an entry without a process still names its owner.
bool OwnerKept(unsigned state, unsigned timer) { return ClosingState(state) && timer != kTimeWaitTimer; }

// When a lookup must end: at ctx's end or deadline, and in any case after
// kPeerLookupLimit.
class Bound {
 public:
  explicit Bound(const Context& ctx)
      : ctx_(ctx), limit_(std::chrono::steady_clock::now() + kPeerLookupLimit), deadline_(ctx.Deadline()) {}
  // Nil while the lookup may go on.
  Error Ended() const {
    const MonoTime now = std::chrono::steady_clock::now();
    if (deadline_ && *deadline_ <= limit_ && now >= *deadline_) return ErrDeadlineExceeded();
    if (now >= limit_) return Wrapf(ErrDeadlineExceeded(), "the lookup took longer than {}s", kPeerLookupLimit.count());
    return ctx_.Err();
  }

 private:
  const Context& ctx_;
  const MonoTime limit_;
  const std::optional<MonoTime> deadline_;
};

// A descriptor closed when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

// The loopback interface's index, the same in every network namespace.
constexpr uint32_t kLoopbackIndex = 1;

// The kernel answers a socket-diagnostics request while the request is
// being sent, so its answer is queued when send returns: reads never wait.
constexpr size_t kAnswerSize = 8192;

bool Send(int fd, const void* msg, size_t len) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(len);
}

ssize_t Receive(int fd, void* buffer) {
  ssize_t n;
  do n = ::recv(fd, buffer, kAnswerSize, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n;
}

struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

DiagRequest NewDiagRequest(int family, uint16_t flags) {
  DiagRequest q{};
  q.head.nlmsg_len = sizeof q;
  q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.head.nlmsg_flags = flags;
  q.req.sdiag_family = static_cast<uint8_t>(family);
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.id.idiag_cookie[0] = q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

// Whether the kernel has TCP socket diagnostics for family: a dump of no
// states lists nothing and ends, or fails when there are none (the same
// "no such entry" that a lookup of a missing socket gets).
bool DiagAvailable(int fd, int family) {
  DiagRequest q = NewDiagRequest(family, NLM_F_REQUEST | NLM_F_DUMP);
  q.req.idiag_states = 0;
  if (!Send(fd, &q, sizeof q)) return false;
  alignas(nlmsghdr) char buffer[kAnswerSize];
  ssize_t n = Receive(fd, buffer);
  if (n <= 0) return false;
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) return false;
    if (h->nlmsg_type == NLMSG_DONE) {
      int status = 0;
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(h), sizeof status);
      return status == 0;
    }
  }
  return false;
}

IPPort FromDiag(uint8_t family, const uint32_t addr[4], uint16_t port_be) {
  IPPort a;
  a.port = ntohs(port_be);
  if (family == AF_INET) {
    a.v4 = true;
    std::memcpy(&a.a4, addr, 4);
    return a;
  }
  std::memcpy(&a.a6, addr, 16);
  if (IN6_IS_ADDR_V4MAPPED(&a.a6)) {
    a.v4 = true;
    std::memcpy(&a.a4, &a.a6.s6_addr[12], 4);
  }
  return a;
}

bool Same(const IPPort& a, const IPPort& b) {
  if (a.port != b.port || a.v4 != b.v4) return false;
  return a.v4 ? std::memcmp(&a.a4, &b.a4, 4) == 0 : std::memcmp(&a.a6, &b.a6, 16) == 0;
}

// Asks the kernel for the one socket whose own address is peer and whose
// other end is ours (SOCK_DIAG_BY_FAMILY with the connection's addresses):
// a few microseconds whatever the number of sockets. nullopt where that
// cannot be asked here (no netlink or no TCP diagnostics in this kernel).
// An IPv4 request also finds an IPv6 socket that reached an IPv4 address
// through its mapped form: both live in one hash.
std::optional<Found> AskKernel(const IPPort& ours, const IPPort& peer, uid_t* uid) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  const int family = peer.v4 ? AF_INET : AF_INET6;
  DiagRequest q = NewDiagRequest(family, NLM_F_REQUEST);
  q.req.idiag_states = ~0u;
  // Every connection to a loopback address arrives on lo: so named, the
  // lookup also finds a client bound to that interface, and any other.
  if (IsLoopback(ours)) q.req.id.idiag_if = kLoopbackIndex;
  q.req.id.idiag_sport = htons(peer.port);
  q.req.id.idiag_dport = htons(ours.port);
  if (peer.v4) {
    std::memcpy(q.req.id.idiag_src, &peer.a4, 4);
    std::memcpy(q.req.id.idiag_dst, &ours.a4, 4);
  } else {
    std::memcpy(q.req.id.idiag_src, &peer.a6, 16);
    std::memcpy(q.req.id.idiag_dst, &ours.a6, 16);
  }
  if (!Send(fd.get(), &q, sizeof q)) return std::nullopt;
  alignas(nlmsghdr) char buffer[kAnswerSize];
  const ssize_t n = Receive(fd.get(), buffer);
  if (n <= 0) return std::nullopt;
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error != -ENOENT || !DiagAvailable(fd.get(), family)) return std::nullopt;
      return Found::kNone;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A lookup may match a listener on the peer's port once the peer's
    // socket is gone: that one is not the peer.
    if (!Same(FromDiag(m->idiag_family, m->id.idiag_src, m->id.idiag_sport), peer) ||
        !Same(FromDiag(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport), ours))
      return Found::kNone;
    // Without an inode no process holds it: closed, its uid still the
    // owner's while the kernel has the whole socket, not in a time-wait
    // entry.
    if (m->idiag_inode == 0 && !OwnerKept(m->idiag_state, m->idiag_timer)) return Found::kLeft;
    *uid = static_cast<uid_t>(m->idiag_uid);
    return Found::kOwned;
  }
  return std::nullopt;
}

// Scans one table for the socket whose local address and remote address
// are the two halves of want ("LOCAL REMOTE"), stopping at the first one
// that names its owner. An entry without an inode is a socket no process
// holds: closed, its uid still the owner's in a closing state, none in a
// time-wait entry. Ends early, with its error, once bound has.
Result<Found> Scan(const char* path, const std::string& want, const Bound& bound, uid_t* uid) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) return Errorf("read {}: {}", path, std::strerror(errno));
  // The kernel fills one read with as many lines as fit: fewer calls.
  std::vector<char> buffer(64 * 1024);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  Found found = Found::kNone;
  char line[512];
  for (unsigned n = 0; std::fgets(line, sizeof line, f.get()); ++n) {
    // Lines come by the hundred in one read: the clock is asked that often.
    if (n % 64 == 0) {
      if (Error ended = bound.Ended()) return Wrapf(ended, "read {}", path);
    }
    // "   7: LOCAL REMOTE ST TX:RX TR:WHEN RETRNSMT UID TIMEOUT INODE ..."
    const char* p = std::strchr(line, ':');
    if (!p) continue;
    ++p;
    while (*p == ' ') ++p;
    if (std::strncmp(p, want.data(), want.size()) != 0 || p[want.size()] != ' ') continue;
    p += want.size();
    char* end = nullptr;
    const unsigned long state = std::strtoul(p, &end, 16);
    std::strtoul(end, &end, 16);  // tx queue
    std::strtoul(end + 1, &end, 16);  // rx queue
    const unsigned long timer = std::strtoul(end, &end, 16);
    std::strtoul(end + 1, &end, 16);  // its expiry
    std::strtoul(end, &end, 16);  // retransmits
    const unsigned long owner = std::strtoul(end, &end, 10);
    std::strtoul(end, &end, 10);  // timeout
    const unsigned long inode = std::strtoul(end, &end, 10);
    if (inode == 0 && !OwnerKept(static_cast<unsigned>(state), static_cast<unsigned>(timer))) {
      found = Found::kLeft;
      continue;
    }
    *uid = static_cast<uid_t>(owner);
    return Found::kOwned;
  }
  if (std::ferror(f.get())) return Errorf("read {}: {}", path, std::strerror(errno));
  return found;
}

// The tables' answer: the connection's peer in /proc/net/tcp, or in
// /proc/net/tcp6 where an IPv6 socket that reached an IPv4 address is.
Result<Found> ScanTables(const IPPort& ours, const IPPort& peer, const Bound& bound, uid_t* uid) {
  bool left = false;
  auto look = [&](const char* path, const std::string& want) -> Result<bool> {
    auto f = Scan(path, want, bound, uid);
    if (!f) return f.error();
    left = left || *f == Found::kLeft;
    return *f == Found::kOwned;
  };
  if (ours.v4) {
    auto owned = look("/proc/net/tcp", TableForm4(peer) + " " + TableForm4(ours));
    if (!owned) return owned.error();
    if (*owned) return Found::kOwned;
  }
  const std::string want = ours.v4 ? TableForm6(Mapped(peer.a4), peer.port) + " " + TableForm6(Mapped(ours.a4), ours.port)
                                   : TableForm6(peer.a6, peer.port) + " " + TableForm6(ours.a6, ours.port);
  auto owned = look("/proc/net/tcp6", want);
  if (!owned) return owned.error();
  if (*owned) return Found::kOwned;
  return left ? Found::kLeft : Found::kNone;
}

}  // namespace

const Error& ErrPeerLeft() {
  static const Error& e = *new Error(Sentinel("the peer closed its connection before its user could be identified"));
  return e;
}

std::vector<Error> PeerRefusedError::Unwrap() const {
  if (!cause) return {};
  return {cause};
}

bool PeerRefusedError::Left() const { return !uid && Is(cause, ErrPeerLeft()); }

std::string PeerRefusedError::Text() const {
  if (Left())
    return fmt::format("connection from {}: the client closed it before its user could be identified ({})", address,
                       cause.Message());
  if (!uid) return fmt::format("connection from {}: its user is unknown: {}", address, cause.Message());
  return fmt::format("connection from {}: its process runs as uid {}, and only this program's user (uid {}) or root "
                     "may call",
                     address, *uid, user);
}

Result<uid_t> LoopbackPeerOwner(const Context& ctx, std::string_view local, std::string_view remote) {
  IPPort ours, peer;
  if (!ParseIPPort(local, &ours) || !ParseIPPort(remote, &peer) || ours.v4 != peer.v4)
    return Errorf("peer owner of {}: not a TCP connection", remote);
  const Bound bound(ctx);
  if (Error ended = bound.Ended()) return Wrapf(ended, "peer owner of {}", remote);
  uid_t uid = 0;
  auto found = AskKernel(ours, peer, &uid);
  // Where the kernel has no socket diagnostics for us (netlink refused in
  // a sandbox, TCP diagnostics not built), the tables tell the same, at
  // the cost of a walk of every socket.
  if (!found) {
    auto scanned = ScanTables(ours, peer, bound, &uid);
    if (!scanned) return Wrapf(scanned.error(), "peer owner of {}", remote);
    found = *scanned;
  }
  if (*found == Found::kOwned) return uid;
  if (*found == Found::kLeft)
    return WrapWithText(ErrPeerLeft(),
                        fmt::format("peer owner of {}: its socket is closed, and the time-wait entry left of it "
                                    "names no owner",
                                    remote));
  return WrapWithText(ErrPeerLeft(),
                      fmt::format("peer owner of {}: no socket of this machine has that address (closed or reset)",
                                  remote));
}

Result<uid_t> LoopbackPeerOwner(std::string_view local, std::string_view remote) {
  return LoopbackPeerOwner(Background(), local, remote);
}

Error CheckPeerUser(const Context& ctx, const Stream& s) {
  const std::string local = s.LocalAddress(), remote = s.RemoteAddress();
  IPPort ours;
  if (!ParseIPPort(local, &ours)) return Error();
  // Only this machine reaches a loopback address, from any address of its
  // own: every peer is looked up.
  if (!IsLoopback(ours)) return Error();
  const uid_t user = ::geteuid();
  // A TCP connection whose peer has no address was reset before it was
  // accepted; nobody can be told from it.
  IPPort peer;
  if (!ParseIPPort(remote, &peer))
    return Make<PeerRefusedError>(remote, std::nullopt, user,
                                  WrapWithText(ErrPeerLeft(), "the connection has no peer address (reset)"));
  auto owner = LoopbackPeerOwner(ctx, local, remote);
  if (!owner) return Make<PeerRefusedError>(remote, std::nullopt, user, owner.error());
  if (*owner == user || *owner == 0) return Error();
  return Make<PeerRefusedError>(remote, *owner, user);
}

Error CheckPeerUser(const Stream& s) { return CheckPeerUser(Background(), s); }

namespace {
// One count per port: 128 KiB that is never touched but for the few ports
// marked.
std::atomic<uint16_t> userOnlyPorts[65536];
}  // namespace

void MarkUserOnlyPort(uint16_t port) {
  if (port != 0) userOnlyPorts[port].fetch_add(1, std::memory_order_relaxed);
}

void UnmarkUserOnlyPort(uint16_t port) {
  if (port != 0) userOnlyPorts[port].fetch_sub(1, std::memory_order_relaxed);
}

bool IsUserOnlyPort(uint16_t port) { return userOnlyPorts[port].load(std::memory_order_relaxed) != 0; }

}  // namespace base::net
