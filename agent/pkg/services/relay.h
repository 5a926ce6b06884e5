// The socket level of the services proxy: a loopback listener, a dial, and
// the two-way relay between an accepted connection and the dialed one. The
// relay copies each direction through a buffer that grows under bulk
// traffic (base/net/relay.h tells why not splice); splice through a pipe
// remains a choice.
//
//   auto l = services::LoopbackListener::Listen(5432);
//   auto fd = (*l)->Accept();                       // a connected socket
//   base::Error err = services::Forward(ctx, *fd, 41234, 120s);
//   ::close(*fd);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace agent::services {

// Accept from one task at a time; Close from any task, more than once.
class LoopbackListener {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port). Fails with "listen tcp
  // 127.0.0.1:5432: bind: address already in use" and the like.
  [[nodiscard]] static base::Result<std::unique_ptr<LoopbackListener>> Listen(uint16_t port);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The next connection, a blocking socket the caller owns. Fails with an
  // error for which IsClosed holds once Close was called.
  [[nodiscard]] base::Result<int> Accept();
  // Wakes Accept, now and for good.
  void Close();
  // Closes the socket, freeing the port; only once no Accept runs (so none
  // sees its number reused). Also done by the destructor.
  void Release();
  uint16_t Port() const { return port_; }

  static bool IsClosed(const base::Error& err);

 private:
  LoopbackListener(int fd, int wake, uint16_t port) : fd_(fd), wake_(wake), port_(port) {}
  int fd_;
  int wake_;
  uint16_t port_;
};

// Connects to 127.0.0.1:port within timeout, or until ctx ends.
[[nodiscard]] base::Result<int> DialLoopback(const base::Context& ctx, uint16_t port, base::Duration timeout);

// Dials port (up to 5 attempts, back-off from 100 ms, ending early with
// ctx) and relays bytes both ways between local and the dialed socket. An
// end of stream in one direction is passed on as a half-close and the
// other direction goes on; the relay ends when both have ended, when one
// fails, or when ctx ends (its error then). Closes the dialed socket;
// local stays the caller's.
[[nodiscard]] base::Error Forward(const base::Context& ctx, int local, uint16_t port, base::Duration dial_timeout);

// How the relay moves bytes: splice through a pipe (falling back to the
// buffer where the kernel refuses), or the buffer copy alone, the faster
// for a two-way relay on loopback.
enum class RelayCopy { kSplice, kBuffer };

// The relay alone, between two connected sockets that stay the caller's.
[[nodiscard]] base::Error Relay(const base::Context& ctx, int a, int b, RelayCopy how = RelayCopy::kBuffer);

}  // namespace agent::services
