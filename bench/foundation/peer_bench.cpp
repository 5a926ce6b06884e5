// Peer-owner figures: what the check of a loopback peer's user adds to a
// connection's setup, with many other sockets on the machine, which a
// lookup of one socket should not feel (kept-alive connections pay it
// once, so the ping figures do not).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/peer_owner.h"
#include "base/net/socket.h"
#include "bench/foundation/figures.h"
#include "bench/support/bench.h"

namespace bench {

namespace {

struct Loopback {
  int listener = -1;
  sockaddr_in addr{};

  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
  }
  ~Loopback() { ::close(listener); }

  // A connected pair: {client, server}.
  std::pair<int, int> Pair() const {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) std::abort();
    return {c, s};
  }
};

// Connections set up per second; check: the peer's owner looked up too.
double SetupRate(const Loopback& lb, int n, bool check) {
  double secs = Seconds([&] {
    for (int i = 0; i < n; ++i) {
      auto [c, s] = lb.Pair();
      auto stream = base::net::NewSocketStream(s);
      if (check && base::net::CheckPeerUser(*stream)) std::abort();
      // A reset, not a close: no TIME_WAIT entry grows the tables.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
      stream->Close().Ignore();
    }
  });
  return n / secs;
}

}  // namespace

void PeerFigures(int rounds) {
  Loopback lb;
  std::vector<int> held;
  for (int sockets : {0, 1000, 10000}) {
    // Idle connections of the machine: two table entries each.
    while (static_cast<int>(held.size()) < sockets) {
      auto [c, s] = lb.Pair();
      held.push_back(c);
      held.push_back(s);
    }
    const int n = 2000;
    Compare("peer_check_setup_" + std::to_string(sockets) + "_idle_connections", "conn/s", rounds,
            [&] { return SetupRate(lb, n, true); }, [&] { return SetupRate(lb, n, false); });
  }
  for (int fd : held) ::close(fd);
}

}  // namespace bench
