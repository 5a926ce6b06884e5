/*
 * Opens a TCP listener directly and, when the system denies permission, gets one from the helper
 * daemon instead. ListenTCP tries the system first; listenTCPPgate receives a descriptor from the
 * daemon, checks it against the requested port and wraps it as a listener.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/pkg/velkor/localdialer/localdialer.h"
#include "agent/pkg/velkor/localdialer/protocol.h"
#include "base/net/addr.h"
#include "base/strings.h"

namespace agent::velkor::localdialer {

namespace {

// The port a listening TCP socket is bound to, or -1 when fd is something
// else (not a socket, not TCP, not listening).
int ListeningTCPPort(int fd) {
  int listening = 0, type = 0, proto = 0;
  socklen_t len = sizeof listening;
  // Fails for a descriptor that is no socket and gives 0 for one that isn't listening, so both end
  // here.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) < 0 || !listening) return -1;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM) return -1;
  len = sizeof proto;
  // A stream socket need not be TCP: a unix one passes the checks above.
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) < 0 || proto != IPPROTO_TCP) return -1;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) < 0) return -1;
  // The port is stored in network byte order; without ntohs, port 80 would read as 20480 on a
  // little-endian machine.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

}  // namespace

bool isPermissionDenied(const base::Error& err) {
  return err && err.Message().ends_with("permission denied");
}

base::Result<base::net::ListenerPtr> ListenTCP(const std::string& network, const std::string& mode,
                                               const std::string& ip, int port, const Daemon& daemon) {
  std::string net = network;
  if (mode == "IPv4-only") net += "4";
  else if (mode == "IPv6-only") net += "6";
  auto l = base::net::Listen(net, base::net::JoinHostPort(ip, std::to_string(port)));
  // Other errors, such as a port already in use, go back to the caller without asking the daemon.
  if (!l && isPermissionDenied(l.error())) return listenTCPPgate(ip, port, daemon);
  return l;
}

base::Result<base::net::ListenerPtr> listenTCPPgate(const std::string& ip, int port, const Daemon& daemon) {
  // From here this function owns the descriptor and has to close it on each path.
  auto fd = listenPgate(ip, port, daemon);
  if (!fd) return fd.error();
  std::string name = "tcp:" + ip + ":" + std::to_string(port);
  // A daemon could pass anything; only the listener asked for is taken.
  if (ListeningTCPPort(*fd) != port) {
    ::close(*fd);
    return base::New("helper daemon passed a descriptor that is not a TCP listener on port " + std::to_string(port));
  }
  // The descriptor is closed next whether or not this succeeds, so the listener must not rely on
  // that number staying open.
  auto l = base::net::FileListener(*fd, name);
  ::close(*fd);
  return l;
}

}  // namespace agent::velkor::localdialer
