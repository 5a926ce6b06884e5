// Who is at the other end of a connection to a loopback listener: on Linux
// the owner of the peer's own socket, which the kernel's socket
// diagnostics (netlink) give for the connection's two addresses. Servers
// that act for their user on loopback check each connection once, when it
// starts:
//
//   server.SetConnCheck([](const base::net::Stream& s) { return base::net::CheckPeerUser(s); });
//
// A connection whose own (local) address is a loopback one comes from this
// machine, whatever address its client bound (a LAN, Wi-Fi or bridge
// address of the machine reaches 127.0.0.1 over lo): every such peer is
// looked up. One request for one socket costs a few microseconds whatever
// the number of sockets on the machine (bench_foundation peer). Where
// netlink cannot be used, /proc/net/tcp and /proc/net/tcp6 tell the same,
// but reading them walks every socket: milliseconds on a busy machine, so
// a lookup ends at its deadline. Any task may call these functions at
// once; they take no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/stream.h"

namespace base::net {

// A peer of a loopback listener that may not act for this process's
// user: another user's process (uid), or a peer whose user is unknown (no
// uid): it closed its connection before it could be identified (left), or
// the lookup failed or ran out of time (cause).
class PeerRefusedError : public ErrorNode {
 public:
  PeerRefusedError(std::string address, std::optional<uid_t> uid, uid_t user, Error cause = Error())
      : address(std::move(address)), uid(uid), user(user), cause(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override;
  // Whether the peer closed its connection before its user could be told:
  // no intruder as such, but nobody can vouch for it.
  bool Left() const;

  std::string address;  // the peer's "127.0.0.1:40312"
  std::optional<uid_t> uid;
  uid_t user;   // this process's effective user
  Error cause;  // why the uid is unknown
};

// In the chain of a lookup whose peer has closed its connection and left
// nothing that tells its owner: its socket is gone (reset), or only the
// kernel's time-wait remnant of it is left, which keeps no owner.
const Error& ErrPeerLeft();

// The longest a lookup may take: one takes microseconds, a walk of the
// tables milliseconds even on a busy machine. Past it the check refuses
// the connection (it fails closed), its cause ErrDeadlineExceeded().
inline constexpr std::chrono::seconds kPeerLookupLimit{5};

// The uid owning the socket at remote of a TCP connection between local
// (this side, "127.0.0.1:8080") and remote, both on this machine: the
// process that holds it, or the one that made it and closed it while its
// last bytes are still on the way. Fails with ErrPeerLeft() in the chain
// when nothing of that socket tells its owner any more; when an address is
// not IP:port or the tables cannot be read; when ctx ends first (its error
// in the chain), and in any case after kPeerLookupLimit.
[[nodiscard]] Result<uid_t> LoopbackPeerOwner(const Context& ctx, std::string_view local, std::string_view remote);
[[nodiscard]] Result<uid_t> LoopbackPeerOwner(std::string_view local, std::string_view remote);

// Nil when s's peer may act for this process's user: a process of the same
// effective user or of root. It is decided by this side's address: on a
// loopback one every peer is looked up, whatever its own address; one on
// another interface passes (a listener there is open to that network by
// its owner's choice), as does a stream that is not TCP (a unix socket's
// file mode keeps other users out). Else a PeerRefusedError, with the
// lookup's error as its cause when the owner is unknown (the check fails
// closed). The lookup ends with ctx, and in any case after
// kPeerLookupLimit.
[[nodiscard]] Error CheckPeerUser(const Context& ctx, const Stream& s);
[[nodiscard]] Error CheckPeerUser(const Stream& s);

// The TCP ports on which this process serves its user alone: a server that
// checks its peers marks its listener's port while it serves. The embedded
// guest's host alias leads to this machine's loopback, so it refuses these
// ports (and only these: a published port's forward stays reachable). A
// port marked twice stays marked until both unmark it. Lock-free; any task.
void MarkUserOnlyPort(uint16_t port);
void UnmarkUserOnlyPort(uint16_t port);
[[nodiscard]] bool IsUserOnlyPort(uint16_t port);

}  // namespace base::net
