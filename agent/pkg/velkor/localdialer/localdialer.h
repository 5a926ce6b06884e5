// Listening on the local machine's loopback for forwarded container ports,
// with a fallback for ports the system refuses the agent: the privileged
// network helper daemon binds the port and passes the bound socket back
// over its unix socket.
//
//   auto l = localdialer::ListenTCP("tcp", "IPv4-only", "127.0.0.1", 80);
//   if (!l) ...   // the daemon was not there either: pick another port
//
// No shared state: each fallback opens and closes its own connection to the
// daemon, so any number of tasks may listen at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/net/listener.h"

namespace agent::velkor::localdialer {

// Where the helper daemon listens by default.
inline constexpr char kDaemonSocket[] = "/var/run/com.velkor.portgated.sock";

struct Daemon {
  // The daemon's unix socket.
  std::string socket = kDaemonSocket;
  // Bounds the whole exchange with the daemon, connect included (0: none).
  base::Duration timeout = std::chrono::seconds(5);
};

// Listens for TCP on network ("tcp"; mode "IPv4-only" makes it "tcp4",
// "IPv6-only" "tcp6", anything else leaves it) at ip (text form) and port.
// When the system answers "permission denied", the daemon binds it instead.
// Fails with the listen error, or with the daemon exchange's error.
[[nodiscard]] base::Result<base::net::ListenerPtr> ListenTCP(const std::string& network, const std::string& mode,
                                                             const std::string& ip, int port,
                                                             const Daemon& daemon = {});

// A listener made from a socket the daemon bound at ip and port. The
// descriptor is checked to be a listening TCP socket on that port.
[[nodiscard]] base::Result<base::net::ListenerPtr> listenTCPPgate(const std::string& ip, int port,
                                                                  const Daemon& daemon = {});

// True when err's text ends with "permission denied".
bool isPermissionDenied(const base::Error& err);

}  // namespace agent::velkor::localdialer
