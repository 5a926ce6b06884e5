// Who is at the other end of a loopback connection: on Linux the owner of
// the peer's own socket, which the kernel's socket diagnostics (netlink)
// give for the connection's two addresses. Servers that act for their
// user on loopback check each connection once, when it starts:
//
//   server.SetConnCheck([](const base::net::Stream& s) { return base::net::CheckPeerUser(s); });
//
// One request for one socket costs a few microseconds whatever the number
// of sockets on the machine (bench_foundation peer). Where netlink cannot
// be used, /proc/net/tcp and /proc/net/tcp6 tell the same, but reading
// them walks every socket: milliseconds on a busy machine. Only loopback
// peers are looked up, once per connection, never per request. Any task
// may call these functions at once; they take no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/stream.h"

namespace base::net {

// A loopback peer that may not act for this process's user: another
// user's process (uid), or a socket no process holds any more (no uid: a
// peer that sent its request and closed cannot be told apart from anyone).
class PeerRefusedError : public ErrorNode {
 public:
  PeerRefusedError(std::string address, std::optional<uid_t> uid, uid_t user, Error cause = Error())
      : address(std::move(address)), uid(uid), user(user), cause(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override;

  std::string address;  // the peer's "127.0.0.1:40312"
  std::optional<uid_t> uid;
  uid_t user;   // this process's effective user
  Error cause;  // why the uid is unknown
};

// The uid owning the socket at remote of a TCP connection between local
// (this side, "127.0.0.1:8080") and remote, both on this machine. Fails
// when no process holds that socket (it was closed, or is not on this
// machine's loopback), when an address is not IP:port, or when the tables
// cannot be read.
[[nodiscard]] Result<uid_t> LoopbackPeerOwner(std::string_view local, std::string_view remote);

// Nil when s's peer may act for this process's user: a process of the same
// effective user or of root. A peer that is not on loopback passes (a
// listener on another interface is open to that network by its owner's
// choice), as does a stream that is not TCP (a unix socket's file mode
// keeps other users out). Else a PeerRefusedError, with the lookup's error
// as its cause when the owner is unknown (the check fails closed).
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
