// Checks on a local TCP port in tests: whether it refuses connections now,
// and whether it comes to within a bound (listeners close as their owner
// reports a stop, not before), and a line read from a connection to one.
//
//   EXPECT_TRUE(testing::support::RefusedWithin(port));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/net/dial.h"
#include "base/net/stream.h"

namespace testing::support {

// A TCP port on 127.0.0.1 that was free a moment ago (the system's pick),
// for a peer that must be told its port before it listens.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Whether 127.0.0.1:port refuses a connection now.
inline bool Refused(int port) {
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  if (!c) return true;
  (*c)->Close().Ignore();
  return false;
}

// Whether 127.0.0.1:port refuses connections before d has passed.
inline bool RefusedWithin(int port, std::chrono::milliseconds d = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + d;;) {
    if (Refused(port)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One line from s, its newline included; a read error ends it as
// "<message>", so a failed assertion shows what came.
inline std::string ReadLine(base::net::Stream& s) {
  std::string got;
  char c;
  while (got.empty() || got.back() != '\n') {
    auto n = s.Read(&c, 1);
    if (!n) return got + "<" + n.error().Message() + ">";
    got.push_back(c);
  }
  return got;
}

}  // namespace testing::support
