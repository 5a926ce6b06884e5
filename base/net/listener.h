// Listeners: accept TCP or unix-socket connections as Streams. Close from
// any task wakes a blocked Accept at once.
//
//   auto l = base::net::ListenTCP("127.0.0.1:0");
//   if (!l) return l.error();
//   std::string addr = (*l)->Address();        // "127.0.0.1:41234"
//   while (auto s = (*l)->Accept(ctx)) serve(*s);
#pragma once

#include <memory>
#include <string>

#include "base/net/stream.h"

namespace base::net {

// Accept from one task at a time; Close and Address from any task.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Fails with an error where Is(err, ErrListenerClosed())
  // holds once the listener is closed (also when closed during the wait),
  // and with a context error (IsTimeout / Is(err, ErrCanceled())) when ctx
  // ends first.
  [[nodiscard]] virtual Result<StreamPtr> Accept(const Context& ctx) = 0;
  // Stops listening; safe to call more than once and from any task.
  virtual Error Close() = 0;
  // The address listened on, with the real port: "127.0.0.1:41234",
  // "[::]:80", or the unix socket's path.
  virtual std::string Address() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// A record of settings: read by many tasks at once once built.
struct ListenOptions {
  // Connections the system queues before Accept takes them.
  int backlog = 4096;
  // The port serves this process's user alone (see MarkUserOnlyPort): it is
  // marked before the socket listens and until the listener closes, so the
  // embedded guest's host alias never gets a connection queued on it.
  bool user_only = false;
};

// Listens on "host:port" (port 0 picks a free one; an empty host listens on
// every interface). Fails with "listen tcp 127.0.0.1:80: bind: address
// already in use" and the like.
[[nodiscard]] Result<ListenerPtr> ListenTCP(const std::string& hostport, ListenOptions opts = {});
// Listens on a unix socket at path ("@name" for the abstract namespace).
// A socket file left by a listener that is gone is replaced; any other file,
// or a socket someone still listens on, fails with "bind: address already
// in use". Close removes the socket file.
[[nodiscard]] Result<ListenerPtr> ListenUnix(const std::string& path, ListenOptions opts = {});
// network: "tcp", "tcp4", "tcp6" or "unix".
[[nodiscard]] Result<ListenerPtr> Listen(const std::string& network, const std::string& address,
                                         ListenOptions opts = {});

// A listener over a duplicate of fd, which must be a listening TCP socket
// (one received from another process); fd stays the caller's. Fails with
// "listen tcp <name>: listen: invalid argument" for any other descriptor.
[[nodiscard]] Result<ListenerPtr> FileListener(int fd, const std::string& name);

}  // namespace base::net
