#include "base/net/peer_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

enum class Found { kHeld, kOrphan, kNone };

// Scans one table for the socket whose local address and remote address
// are the two halves of want ("LOCAL REMOTE"), stopping at the first held
// one. An entry without an inode is a socket no process holds (closed and
// lingering, or in TIME_WAIT): its uid says nothing.
Result<Found> Scan(const char* path, const std::string& want, uid_t* uid) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) return Errorf("read {}: {}", path, std::strerror(errno));
  // The kernel fills one read with as many lines as fit: fewer calls.
  std::vector<char> buffer(64 * 1024);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  Found found = Found::kNone;
  char line[512];
  while (std::fgets(line, sizeof line, f.get())) {
    // "   7: LOCAL REMOTE ST TX:RX TR:WHEN RETRNSMT UID TIMEOUT INODE ..."
    const char* p = std::strchr(line, ':');
    if (!p) continue;
    ++p;
    while (*p == ' ') ++p;
    if (std::strncmp(p, want.data(), want.size()) != 0 || p[want.size()] != ' ') continue;
    p += want.size();
    char* end = nullptr;
    std::strtoul(p, &end, 16);  // state
    std::strtoul(end, &end, 16);  // tx queue
    std::strtoul(end + 1, &end, 16);  // rx queue
    std::strtoul(end, &end, 16);  // timer
    std::strtoul(end + 1, &end, 16);  // its expiry
    std::strtoul(end, &end, 16);  // retransmits
    const unsigned long owner = std::strtoul(end, &end, 10);
    std::strtoul(end, &end, 10);  // timeout
    const unsigned long inode = std::strtoul(end, &end, 10);
    if (inode == 0) {
      found = Found::kOrphan;
      continue;
    }
    *uid = static_cast<uid_t>(owner);
    return Found::kHeld;
  }
  if (std::ferror(f.get())) return Errorf("read {}: {}", path, std::strerror(errno));
  return found;
}

}  // namespace

std::vector<Error> PeerRefusedError::Unwrap() const {
  if (!cause) return {};
  return {cause};
}

std::string PeerRefusedError::Text() const {
  if (!uid) return fmt::format("connection from {}: its user is unknown: {}", address, cause.Message());
  return fmt::format("connection from {}: its process runs as uid {}, and only this program's user (uid {}) or root "
                     "may call",
                     address, *uid, user);
}

Result<uid_t> LoopbackPeerOwner(std::string_view local, std::string_view remote) {
  IPPort ours, peer;
  if (!ParseIPPort(local, &ours) || !ParseIPPort(remote, &peer) || ours.v4 != peer.v4)
    return Errorf("peer owner of {}: not a TCP connection", remote);
  uid_t uid = 0;
  bool orphan = false;
  auto look = [&](const char* path, const std::string& want) -> Result<bool> {
    auto f = Scan(path, want, &uid);
    if (!f) return f.error();
    orphan = orphan || *f == Found::kOrphan;
    return *f == Found::kHeld;
  };
  // An IPv4 peer's socket is in the IPv4 table, or in the IPv6 one when it
  // is an IPv6 socket that reached an IPv4 address through its mapped form.
  if (ours.v4) {
    auto held = look("/proc/net/tcp", TableForm4(peer) + " " + TableForm4(ours));
    if (!held) return held.error();
    if (*held) return uid;
  }
  const std::string want = ours.v4 ? TableForm6(Mapped(peer.a4), peer.port) + " " + TableForm6(Mapped(ours.a4), ours.port)
                                   : TableForm6(peer.a6, peer.port) + " " + TableForm6(ours.a6, ours.port);
  auto held = look("/proc/net/tcp6", want);
  if (!held) return held.error();
  if (*held) return uid;
  if (orphan) return Errorf("peer owner of {}: no process holds the socket", remote);
  return Errorf("peer owner of {}: no such socket on this machine", remote);
}

Error CheckPeerUser(const Stream& s) {
  const std::string local = s.LocalAddress(), remote = s.RemoteAddress();
  IPPort ours, peer;
  if (!ParseIPPort(local, &ours)) return Error();
  const uid_t user = ::geteuid();
  // A TCP connection whose peer has no address was reset before it was
  // accepted; nobody can be told from it.
  if (!ParseIPPort(remote, &peer))
    return Make<PeerRefusedError>(remote, std::nullopt, user, New("the connection has no peer address"));
  if (!IsLoopback(peer)) return Error();
  auto owner = LoopbackPeerOwner(local, remote);
  if (!owner) return Make<PeerRefusedError>(remote, std::nullopt, user, owner.error());
  if (*owner == user || *owner == 0) return Error();
  return Make<PeerRefusedError>(remote, *owner, user);
}

}  // namespace base::net
