/*
 * Exercises dialing against real loopback and unix sockets. Refusals come from a port that was
 * just freed, and hanging connects from a listener whose queue was filled beforehand, which lets
 * the deadline and cancel tests interrupt a dial that would otherwise wait. Most checks look at
 * both the error's kind and its exact text, as callers may depend on either.
 */
#include "base/net/dial.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "base/net/listener.h"
#include "base/net/neterror.h"
#include "base/task.h"
#include "testing/support/tempdir.h"

namespace base::net {
namespace {

// Bounds how long a test waits for a dial running in another task, so a stuck dial fails the test
// instead of blocking it.
constexpr Duration kHang = std::chrono::seconds(10);

struct Dialed {
  StreamPtr s;
  Error err;
};

// Flattens a Result into a plain struct that can go through a channel: a null stream goes with a
// set error, and a stream with an empty one.
Dialed DialResult(Result<StreamPtr> r) { return r.ok() ? Dialed{*r, Error()} : Dialed{nullptr, r.error()}; }

std::optional<Dialed> RecvWithin(const Chan<Dialed>& ch) {
  std::optional<Dialed> got;
  // Whichever comes first wins; if the timer does, got stays empty and the caller sees no value.
  Select(OnRecv(ch, [&](std::optional<Dialed> v) { got = std::move(v); }), OnRecv(RealClock().After(kHang)));
  return got;
}

// A loopback port nobody listens on (just freed by a listener).
std::string ClosedPort() {
  // Port 0 lets the system choose a free port, which Address then reports.
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  std::string addr = (*l)->Address();
  (*l)->Close().Ignore();
  return addr;
}

// A listener that never accepts, with its queue already full, so a further
// connect hangs: the system drops its SYNs. Holds the queued connections.
struct FullListener {
  ListenerPtr l;
  std::vector<StreamPtr> queued;
};

FullListener MakeFullListener() {
  FullListener f;
  auto l = ListenTCP("127.0.0.1:0", ListenOptions{.backlog = 0});
  EXPECT_TRUE(l.ok());
  f.l = *l;
  // How many connections fit before the queue is full is up to the system, so this dials until one
  // times out. That first timeout is the sign of success; 64 connections without one is a failure.
  for (int i = 0; i < 64; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
    auto s = DialTCP(ctx, f.l->Address());
    cancel();
    if (!s) {
      // A refusal or any other error would mean the listener is broken rather than full.
      EXPECT_TRUE(IsTimeout(s.error())) << s.error().Message();
      return f;
    }
    f.queued.push_back(*s);
  }
  ADD_FAILURE() << "the listen queue never filled";
  return f;
}

TEST(DialTCP, ConnectsAndTellsRefusedPortsApart) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto s = DialTCP(Background(), (*l)->Address());
  ASSERT_TRUE(s.ok()) << s.error().Message();

  std::string closed = ClosedPort();
  auto r = DialTCP(Background(), closed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp " + closed + ": connect: connection refused");
  // The errno must still be reachable through the OpError wrapped around it.
  EXPECT_EQ(ErrnoOf(r.error()), ECONNREFUSED);
  auto* op = As<OpError>(r.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
  EXPECT_FALSE(IsTimeout(r.error()));
}

TEST(DialTCP, ResolvesLocalhost) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  // localhost may come back as ::1 first, which refuses; the next address
  // must still be tried.
  auto s = DialTCP(Background(), "localhost:" + port);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->RemoteAddress(), (*l)->Address());
}

struct BadAddressCase {
  const char* network;
  const char* address;
  const char* error;
};

// Messages are compared whole. The first two rows show no address after "tcp" because the cause
// already carries it, and the "udp" row fails on the network name before its address is looked at.
const BadAddressCase kBadAddresses[] = {
    {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
    {"tcp", "127.0.0.1:99999", "dial tcp: address 127.0.0.1:99999: invalid port"},
    {"udp", "127.0.0.1:53", "dial udp: unknown network udp"},
    {"unix", "", "dial unix: connect: invalid argument"},
};

TEST(Dial, RejectsBadAddresses) {
  for (const auto& c : kBadAddresses) {
    SCOPED_TRACE(c.address);
    auto s = Dial(Background(), c.network, c.address);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

TEST(DialTCP, AlreadyEndedContextFailsAtOnceWithItsKind) {
  // With a live context this address would be refused, so a dial that ignored the ended context
  // would show up as the wrong kind of error.
  std::string addr = ClosedPort();
  auto [cctx, cancel] = WithCancel(Background());
  cancel();
  auto r = DialTCP(cctx, addr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();
  EXPECT_FALSE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": operation was canceled");

  // A zero timeout has already run out when the dial starts. It must read as a timeout, where the
  // cancellation above must not.
  auto [tctx, tcancel] = WithTimeout(Background(), Duration(0));
  auto t = DialTCP(tctx, addr);
  tcancel();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(Is(t.error(), ErrDeadlineExceeded())) << t.error().Message();
  EXPECT_TRUE(IsTimeout(t.error()));
  EXPECT_EQ(t.error().Message(), "dial tcp " + addr + ": i/o timeout");
}

TEST(DialTCP, DeadlineStopsAHangingConnect) {
  FullListener full = MakeFullListener();
  ASSERT_TRUE(full.l);
  // The queue is full, so the connect gets no answer and the 100 ms deadline is what ends it.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto r = DialTCP(ctx, full.l->Address());
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_TRUE(IsTimeout(r.error()));
}

TEST(DialTCP, CancelStopsAHangingConnectAtOnce) {
  FullListener full = MakeFullListener();
  ASSERT_TRUE(full.l);
  auto [ctx, cancel] = WithCancel(Background());
  // Room for one value lets the dialing task finish its send even if the test has stopped waiting.
  auto done = MakeChan<Dialed>(1);
  std::string addr = full.l->Address();
  Go([ctx = ctx, addr, done] { done.Send(DialResult(DialTCP(ctx, addr))).Ignore(); });
  // Cancel may land before the dial starts or while it is waiting; both must give ErrCanceled, so
  // the test needs no sleep to order them.
  cancel();
  auto got = RecvWithin(done);
  ASSERT_TRUE(got.has_value()) << "dial still hanging after cancel";
  ASSERT_TRUE(got->err);
  EXPECT_TRUE(Is(got->err, ErrCanceled())) << got->err.Message();
}

TEST(DialerWithTimeout, BoundsEachDial) {
  FullListener full = MakeFullListener();
  ASSERT_TRUE(full.l);
  Dialer d = DialerWithTimeout(std::chrono::milliseconds(100));
  // Background sets no deadline, so the timeout seen here comes from the dialer itself.
  auto r = d(Background(), "tcp", full.l->Address());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
}

TEST(DialUnix, ConnectsAndNamesAMissingSocket) {
  testing::support::TempDir tmp("base_net");
  const std::string& dir = tmp.path();
  // Nothing creates this file, so connect reports ENOENT, and the message must name the full path.
  std::string path = dir + "/none.sock";
  auto r = DialUnix(Background(), path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial unix " + path + ": connect: no such file or directory");
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);

  auto l = ListenUnix(dir + "/live.sock");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Goes through the Dialer to cover the choice of "unix" by network name as well.
  Dialer d = DefaultDialer();
  auto s = d(Background(), "unix", dir + "/live.sock");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*l)->Close().Ignore();
}

TEST(DialUnix, AbstractNamespace) {
  // The process id keeps test runs going on at the same time from claiming the same abstract name.
  std::string name = "@base_net_test_" + std::to_string(::getpid());
  auto l = ListenUnix(name);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Address(), name);
  auto s = DialUnix(Background(), name);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto acc = (*l)->Accept(Background());
  ASSERT_TRUE(acc.ok());
  // Bytes written on the dialed end must arrive on the accepted one, which proves that the two are
  // halves of one connection. ReadFull returns an error, so false means both bytes were read.
  ASSERT_TRUE((*s)->Write("hi").ok());
  char buf[2];
  ASSERT_FALSE(ReadFull(**acc, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
}

}  // namespace
}  // namespace base::net
