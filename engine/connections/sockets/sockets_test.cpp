/*
 * Tests the path limit, the two dialers and the refused pipe dial. A recorder stands in for the
 * real dialing where the arguments and the remaining time matter, so those cases open no
 * connection. The tests that use the default dialer work on a unix listener in a temporary
 * directory and on a path that does not exist.
 */
#include "engine/connections/sockets/sockets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/net/listener.h"
#include "testing/support/tempdir.h"

namespace engine::connections::sockets {
namespace {

TEST(CheckUnixSocketPath, AcceptsUpTo104Bytes) {
  struct Case {
    size_t length;
    bool ok;
  };
  const Case cases[] = {{1, true}, {104, true}, {105, false}, {300, false}};
  for (const auto& c : cases) {
    // The slash counts towards the length, so 104 gives one slash and 103 letters. A length of 0
    // would wrap around in the subtraction, so cases start at 1.
    std::string path = "/" + std::string(c.length - 1, 'p');
    base::Error err = checkUnixSocketPath(path);
    EXPECT_EQ(!err, c.ok) << c.length;
    if (err) {
      EXPECT_EQ(err.Message(), "unix socket path \"" + path + "\" is too long");
    }
  }
}

// Records what a dialer was asked and how long its context had left.
struct Recorded {
  std::string network, address;
  std::optional<base::Duration> remaining;
};

// The returned dialer keeps the bare pointer, so r must outlive it; a second call overwrites the
// first record.
base::net::Dialer Recorder(Recorded* r) {
  return [r](const base::Context& ctx, const std::string& network,
             const std::string& address) -> base::Result<base::net::StreamPtr> {
    r->network = network;
    r->address = address;
    r->remaining = ctx.Remaining();
    return base::New("not dialing in this test");
  };
}

TEST(Dialers, BoundEachDialByTenSecondsAndAimWhereTheySay) {
  struct Case {
    const char* name;
    base::net::Dialer (*make)(base::net::Dialer);
    const char* want_network;
    const char* want_address;
  };
  const Case cases[] = {
      {"unix", [](base::net::Dialer raw) { return unixSocketDialer("/run/engine.sock", std::move(raw)); }, "unix",
       "/run/engine.sock"},
      {"tcp", [](base::net::Dialer raw) { return tcpDialer(std::move(raw)); }, "tcp", "10.0.0.1:2375"},
  };
  for (const auto& c : cases) {
    Recorded r;
    auto dial = c.make(Recorder(&r));
    // Both cases are asked for the same TCP address; the unix dialer has to replace network and
    // address, the TCP dialer has to keep them.
    EXPECT_FALSE(dial(base::Background(), "tcp", "10.0.0.1:2375").ok());
    EXPECT_EQ(r.network, c.want_network) << c.name;
    EXPECT_EQ(r.address, c.want_address) << c.name;
    ASSERT_TRUE(r.remaining.has_value()) << c.name;
    EXPECT_LE(*r.remaining, defaultTimeout) << c.name;
    // The lower bound shows that the time-out is not much shorter than ten seconds, with five
    // seconds of slack for a slow machine.
    EXPECT_GT(*r.remaining, defaultTimeout - std::chrono::seconds(5)) << c.name;

    // A shorter deadline of the caller stays in force.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    EXPECT_FALSE(dial(ctx, "tcp", "10.0.0.1:2375").ok());
    ASSERT_TRUE(r.remaining.has_value()) << c.name;
    // With 2 s from the caller and 10 s from the dialer, the earlier deadline wins.
    EXPECT_LE(*r.remaining, std::chrono::seconds(2)) << c.name;
    cancel();
  }
}

TEST(UnixSocketDialer, ConnectsToTheSocketWhateverAddressItIsGiven) {
  ::testing::support::TempDir dir("sockets_test");
  std::string path = dir.Path("engine.sock");
  auto l = base::net::ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();

  auto dial = unixSocketDialer(path);
  auto s = dial(base::Background(), "tcp", "api.placeholder.localhost:80");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A unix connect completes once the listener has queued it, so dialing before accepting does not
  // block this single thread.
  auto peer = (*l)->Accept(base::Background());
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  ASSERT_TRUE((*s)->Write("ping").ok());
  char buf[4];
  // ReadFull gives an error value, so false means that all four bytes arrived.
  ASSERT_FALSE(base::ReadFull(**peer, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");

  (*s)->Close().Ignore();
  (*peer)->Close().Ignore();
  (*l)->Close().Ignore();
}

TEST(UnixSocketDialer, ReportsAMissingSocket) {
  auto dial = unixSocketDialer("/nonexistent/dir/engine.sock");
  auto s = dial(base::Background(), "tcp", "x:1");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("/nonexistent/dir/engine.sock"), std::string::npos) << s.error().Message();
}

TEST(DialPipe, IsNotSupportedHere) {
  auto s = DialPipe("//./pipe/velkor_engine", std::chrono::seconds(32));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), ErrAddressFamilyNotSupported()));
  EXPECT_EQ(s.error().Message(), "address family not supported by protocol");
  EXPECT_EQ(ErrProtocolNotAvailable().Message(), "protocol not available");
}

}  // namespace
}  // namespace engine::connections::sockets
