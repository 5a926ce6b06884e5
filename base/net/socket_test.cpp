#include "base/net/socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <filesystem>
#include <thread>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/neterror.h"
#include "base/net/sys.h"
#include "base/task.h"
#include "testing/support/tempdir.h"

namespace base::net {
namespace {

// Safety net only: every wait below ends long before unless the code hangs.
constexpr Duration kHang = std::chrono::seconds(10);

template <typename T>
std::optional<T> RecvWithin(const Chan<T>& ch, Duration d = kHang) {
  std::optional<T> got;
  Select(OnRecv(ch, [&](std::optional<T> v) { got = std::move(v); }), OnRecv(RealClock().After(d)));
  return got;
}

struct Outcome {
  size_t n = 0;
  Error err;
};

using TempDir = testing::support::TempDir;

// Two connected ends made the way each kind of stream is made in use.
struct Ends {
  StreamPtr a, b;
  ListenerPtr listener;  // kept open for the test's length
};

Ends Connect(const std::string& kind, const TempDir& dir) {
  Ends e;
  if (kind == "pair") {
    auto p = StreamPair();
    EXPECT_TRUE(p.ok());
    e.a = p->first;
    e.b = p->second;
    return e;
  }
  auto l = kind == "tcp" ? ListenTCP("127.0.0.1:0") : ListenUnix(dir.Path("s.sock"));
  EXPECT_TRUE(l.ok()) << l.error().Message();
  e.listener = *l;
  auto s = Dial(Background(), kind, e.listener->Address());
  EXPECT_TRUE(s.ok()) << s.error().Message();
  auto acc = e.listener->Accept(Background());
  EXPECT_TRUE(acc.ok()) << acc.error().Message();
  e.a = *s;
  e.b = *acc;
  return e;
}

// Each kind of stream with reads as they are on this machine, and with
// reads that spin before they sleep whatever the machine (none spin on a
// machine of few cores).
struct StreamCase {
  std::string kind;
  bool spin;
};

class StreamTest : public testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    if (GetParam().spin) detail::SetSpinSlots(4);
    ends_ = Connect(GetParam().kind, dir_);
    ASSERT_TRUE(ends_.a && ends_.b);
  }
  void TearDown() override { detail::SetSpinSlots(-1); }
  TempDir dir_;
  Ends ends_;
};

std::string ReadN(Stream& s, size_t n) {
  std::string out(n, '\0');
  Error e = ReadFull(s, out.data(), n);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

TEST_P(StreamTest, CarriesBytesBothWays) {
  ASSERT_TRUE(ends_.a->Write("ping").ok());
  EXPECT_EQ(ReadN(*ends_.b, 4), "ping");
  ASSERT_TRUE(ends_.b->Write("pong!").ok());
  EXPECT_EQ(ReadN(*ends_.a, 5), "pong!");
}

TEST_P(StreamTest, LargeWriteArrivesWhole) {
  // Far more than a socket buffer, so Write goes through partial sends.
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
  auto got = MakeChan<std::string>(1);
  StreamPtr b = ends_.b;
  Go([b, got] {
    auto all = ReadAll(*b);
    got.Send(all.ok() ? *all : "read failed: " + all.error().Message()).Ignore();
  });
  ASSERT_TRUE(ends_.a->Write(data).ok());
  ASSERT_FALSE(ends_.a->CloseWrite());
  auto all = RecvWithin(got);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(*all == data) << "received " << all->size() << " bytes";
}

TEST_P(StreamTest, CloseWriteIsSeenByThePeerWhileTheOtherWayGoesOn) {
  ASSERT_TRUE(ends_.a->Write("last").ok());
  ASSERT_FALSE(ends_.a->CloseWrite());
  EXPECT_EQ(ReadN(*ends_.b, 4), "last");
  char c;
  auto r = ends_.b->Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().Message();

  ASSERT_TRUE(ends_.b->Write("reply").ok());
  EXPECT_EQ(ReadN(*ends_.a, 5), "reply");
}

TEST_P(StreamTest, CloseFromAnotherTaskWakesABlockedRead) {
  auto started = MakeChan<Unit>(1);
  auto done = MakeChan<Outcome>(1);
  StreamPtr a = ends_.a;
  Go([a, started, done] {
    started.Send(Unit{}).Ignore();
    char buf[16];
    auto r = a->Read(buf, sizeof buf);
    done.Send(Outcome{r.ok() ? *r : 0, r.ok() ? Error() : r.error()}).Ignore();
  });
  ASSERT_TRUE(RecvWithin(started).has_value());
  ASSERT_FALSE(ends_.a->Close());
  auto out = RecvWithin(done);
  ASSERT_TRUE(out.has_value()) << "Read still blocked after Close";
  EXPECT_TRUE(Is(out->err, ErrClosed())) << out->err.Message();
}

TEST_P(StreamTest, ReadWithinGivesUpAndPlainReadsStillWait) {
  char buf[16];
  auto r = ends_.a->ReadWithin(buf, sizeof buf, std::chrono::milliseconds(5));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, 0u);
  ASSERT_TRUE(ends_.b->Write("yz").ok());
  r = ends_.a->ReadWithin(buf, sizeof buf, kHang);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(buf, *r), "yz");
  // A plain read waits past the time-out the bounded one left behind.
  auto done = MakeChan<std::string>(1);
  StreamPtr a = ends_.a;
  Go([a, done] {
    char c;
    auto n = a->Read(&c, 1);
    done.Send(n.ok() ? std::string(1, c) : "failed: " + n.error().Message()).Ignore();
  });
  EXPECT_FALSE(RecvWithin(done, std::chrono::milliseconds(50)).has_value());
  ASSERT_TRUE(ends_.b->Write("x").ok());
  EXPECT_EQ(RecvWithin(done).value_or("still blocked"), "x");
}

long VoluntarySwitchesOfThisThread() {
  FILE* f = std::fopen("/proc/thread-self/status", "r");
  if (!f) return -1;
  char line[256];
  long n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  std::fclose(f);
  return n;
}

// A unix socket's kernel wakes every sleeper on a socket when the peer
// takes bytes that side sent; a waiting read must sleep through those and
// wake for its own bytes.
TEST_P(StreamTest, BlockedReadSleepsWhileThePeerTakesBytesSentTheOtherWay) {
  constexpr int kMessages = 200;
  auto started = MakeChan<Unit>(1);
  auto done = MakeChan<std::pair<std::string, long>>(1);
  StreamPtr a = ends_.a;
  Go([a, started, done] {
    long before = VoluntarySwitchesOfThisThread();
    started.Send(Unit{}).Ignore();
    char c;
    auto n = a->Read(&c, 1);
    long after = VoluntarySwitchesOfThisThread();
    done.Send({n.ok() ? std::string(1, c) : "failed: " + n.error().Message(), after - before}).Ignore();
  });
  ASSERT_TRUE(RecvWithin(started).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the read go to sleep
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(ends_.a->Write("m").ok());
    ASSERT_EQ(ReadN(*ends_.b, 1), "m");
  }
  ASSERT_TRUE(ends_.b->Write("x").ok());
  auto got = RecvWithin(done);
  ASSERT_TRUE(got.has_value()) << "read still blocked";
  EXPECT_EQ(got->first, "x");
  EXPECT_LT(got->second, kMessages / 10) << "the read woke for bytes taken on the other side";
}

TEST_P(StreamTest, CloseFromAnotherTaskWakesABlockedWrite) {
  auto done = MakeChan<Error>(1);
  StreamPtr a = ends_.a;
  Go([a, done] {
    // The peer never reads, so this fills both buffers and blocks. Pieces
    // of 1 MiB: a sanitizer checks every byte a write is given, each time.
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      auto w = a->Write(piece);
      if (!w.ok()) {
        done.Send(w.error()).Ignore();
        return;
      }
    }
    done.Send(New("write of 64 MiB finished though nobody read")).Ignore();
  });
  ASSERT_FALSE(ends_.a->Close());
  auto err = RecvWithin(done);
  ASSERT_TRUE(err.has_value()) << "Write still blocked after Close";
  EXPECT_TRUE(Is(*err, ErrClosed())) << err->Message();
}

TEST_P(StreamTest, CloseIsIdempotentAndLaterCallsFail) {
  EXPECT_FALSE(ends_.a->Close());
  EXPECT_FALSE(ends_.a->Close());
  char c;
  auto r = ends_.a->Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
  auto w = ends_.a->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrClosed()));
  EXPECT_TRUE(Is(ends_.a->CloseWrite(), ErrClosed()));
  // The peer sees the end.
  auto pr = ends_.b->Read(&c, 1);
  ASSERT_FALSE(pr.ok());
  EXPECT_TRUE(Is(pr.error(), ErrEOF())) << pr.error().Message();
}

TEST_P(StreamTest, WriteAfterPeerClosedFailsWithoutKillingTheProcess) {
  ASSERT_FALSE(ends_.b->Close());
  // The first write may still be accepted by the kernel; the reset then
  // fails a later one, which must be an error and not SIGPIPE.
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    auto w = ends_.a->Write(std::string(64 << 10, 'x'));
    if (!w.ok()) err = w.error();
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("write "), std::string::npos) << err.Message();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest,
                         testing::Values(StreamCase{"pair", false}, StreamCase{"tcp", false},
                                         StreamCase{"unix", false}, StreamCase{"pair", true},
                                         StreamCase{"tcp", true}, StreamCase{"unix", true}),
                         [](const auto& info) { return info.param.kind + (info.param.spin ? "_spin" : ""); });

// The spin before a read sleeps: when it runs, and how it backs off.
class ReadSpinTest : public testing::Test {
 protected:
  void SetUp() override {
    detail::SetSpinSlots(2);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    detail::SetSpinSlots(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // One read of the spin on an empty socket followed by a wait of
  // `waited_us`; whether it spun.
  bool EmptyRead(detail::ReadSpin& s, int64_t waited_us) {
    uint32_t before = s.spins();
    char c;
    EXPECT_EQ(s.Recv(fds_[0], &c, 1, INT64_MAX), detail::ReadSpin::kGaveUp);
    s.Waited(waited_us);
    return s.spins() > before;
  }
  int fds_[2];
};

TEST_F(ReadSpinTest, TakesBytesThatComeAndBacksOffWhenNoneCome) {
  detail::ReadSpin s;
  ASSERT_EQ(::send(fds_[1], "ab", 2, 0), 2);
  char buf[4];
  EXPECT_EQ(s.Recv(fds_[0], buf, sizeof buf, INT64_MAX), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // Spins that find nothing sit out 1, 2, 4 waits, even short ones.
  std::string pattern;
  for (int i = 0; i < 10; ++i) pattern += EmptyRead(s, 1) ? 'S' : '-';
  EXPECT_EQ(pattern, "S-S--S----");
  // A spin that gets bytes ends the back-off.
  ASSERT_EQ(::send(fds_[1], "c", 1, 0), 1);
  uint32_t before = s.spins();
  while (s.spins() == before) {
    ASSERT_NE(s.Recv(fds_[0], buf, sizeof buf, INT64_MAX), 0);
    s.Waited(1);
  }
  pattern.clear();
  for (int i = 0; i < 3; ++i) pattern += EmptyRead(s, 1) ? 'S' : '-';
  EXPECT_EQ(pattern, "S-S");
}

TEST_F(ReadSpinTest, LongWaitsAndNoSlotsMeanNoSpin) {
  detail::ReadSpin s;
  // An idle connection: a new one tries once, and after its long wait no
  // read spins until a wait is short again (and the failed spin's turn to
  // sit out has passed).
  EXPECT_TRUE(EmptyRead(s, 1'000'000));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(EmptyRead(s, 1'000'000));
  EXPECT_FALSE(EmptyRead(s, 1));
  EXPECT_FALSE(EmptyRead(s, 1));
  EXPECT_TRUE(EmptyRead(s, 1));

  detail::SetSpinSlots(0);
  detail::ReadSpin none;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(EmptyRead(none, 1));
}

TEST_F(ReadSpinTest, NoneSpinsForAWhileOnceTheSlotsWereFull) {
  detail::SetSpinSlots(1);
  ASSERT_TRUE(detail::TakeSpinSlot(detail::ReadSpin::NowUs()));  // another read spins
  detail::ReadSpin s;
  EXPECT_FALSE(EmptyRead(s, 1));
  detail::ReleaseSpinSlot();
  // The slot is free, and reads spin again once the crowd is some time past.
  auto deadline = std::chrono::steady_clock::now() + kHang;
  bool spun = false;
  while (!spun && std::chrono::steady_clock::now() < deadline) {
    spun = EmptyRead(s, 1);
    if (!spun) std::this_thread::yield();
  }
  EXPECT_TRUE(spun);
}

TEST_F(ReadSpinTest, EndOfStreamAndErrorsComeBackAtOnce) {
  detail::ReadSpin s;
  ::shutdown(fds_[1], SHUT_WR);
  char c;
  EXPECT_EQ(s.Recv(fds_[0], &c, 1, INT64_MAX), 0);
  EXPECT_EQ(s.Recv(-1, &c, 1, INT64_MAX), -1);
  EXPECT_EQ(errno, EBADF);
}

// The shared descriptor closes its number exactly once: at Close when no
// call is inside, else when the last call leaves; none enters after Close.
TEST(SharedFd, ClosesOnceTheLastCallHasLeft) {
  struct Case {
    const char* name;
    int inside;  // calls inside when Close comes
  };
  for (const Case& c : {Case{"idle", 0}, Case{"one call", 1}, Case{"three calls", 3}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    auto open = [fd = fds[0]] { return ::fcntl(fd, F_GETFD) >= 0; };
    {
      detail::SharedFd s(fds[0]);
      for (int i = 0; i < c.inside; ++i) EXPECT_EQ(s.Enter(), fds[0]);
      EXPECT_FALSE(s.closing());
      EXPECT_TRUE(s.Close(/*shutdown_socket=*/true));
      EXPECT_TRUE(s.closing());
      EXPECT_FALSE(s.Close(true));
      EXPECT_EQ(s.Enter(), -1);
      for (int i = 0; i < c.inside; ++i) {
        EXPECT_TRUE(open());
        s.Leave();
      }
      EXPECT_FALSE(open());
    }
    EXPECT_FALSE(open());
  }
  // Never closed: the destructor closes it.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  { detail::SharedFd s(fds[0]); }
  EXPECT_LT(::fcntl(fds[0], F_GETFD), 0);
}

// Closing while other tasks enter and leave: every call that got in ran
// on the open descriptor.
TEST(SharedFd, CloseRacingCallsNeverClosesUnderOne) {
  for (int round = 0; round < 50; ++round) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto s = std::make_shared<detail::SharedFd>(fds[0]);
    std::atomic<int> bad{0};
    WaitGroup wg;
    for (int t = 0; t < 3; ++t)
      wg.Go([s, &bad] {
        for (int i = 0; i < 200; ++i) {
          int fd = s->Enter();
          if (fd < 0) return;
          if (::fcntl(fd, F_GETFD) < 0) ++bad;
          s->Leave();
        }
      });
    EXPECT_TRUE(s->Close(true));
    wg.Wait();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LT(::fcntl(fds[0], F_GETFD), 0);
    ::close(fds[1]);
  }
}

TEST(SocketStream, ReportsAddressesOfBothEnds) {
  TempDir dir;
  Ends tcp = Connect("tcp", dir);
  EXPECT_EQ(tcp.a->RemoteAddress(), tcp.listener->Address());
  EXPECT_EQ(tcp.a->LocalAddress(), tcp.b->RemoteAddress());
  EXPECT_EQ(tcp.a->RemoteAddress(), tcp.b->LocalAddress());
  EXPECT_EQ(tcp.a->LocalAddress().rfind("127.0.0.1:", 0), 0u) << tcp.a->LocalAddress();

  Ends un = Connect("unix", dir);
  EXPECT_EQ(un.a->RemoteAddress(), dir.Path("s.sock"));
  EXPECT_EQ(un.b->LocalAddress(), dir.Path("s.sock"));
}

// A hang-up watch held as a call on an object: it runs once when the peer
// goes, holds the object only while armed, and a closed stream runs it at
// once.
TEST(SocketStream, HangupCallRunsOnceAndHoldsItsObjectWhileArmed) {
  TempDir dir;
  for (const char* kind : {"tcp", "unix", "pair"}) {
    SCOPED_TRACE(kind);
    Ends e = Connect(kind, dir);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto bump = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
    auto within = [&](auto done) {
      auto deadline = std::chrono::steady_clock::now() + kHang;
      while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    // Unwatched: dropped without running.
    ASSERT_TRUE(e.b->WatchHangupCall(runs, bump));
    EXPECT_EQ(runs.use_count(), 2);
    e.b->UnwatchHangup();
    EXPECT_EQ(runs.use_count(), 1);
    // Armed again: the peer's close runs it, and the watch lets go. Bytes
    // it leaves unread make a TCP peer's close a reset, which is seen.
    ASSERT_TRUE(e.b->WatchHangupCall(runs, bump));
    ASSERT_TRUE(e.b->Write("unread").ok());
    ASSERT_FALSE(e.a->Close());
    EXPECT_TRUE(within([&] { return runs->load() == 1 && runs.use_count() == 1; }));
    // Closed: it runs at once, on this task.
    ASSERT_FALSE(e.b->Close());
    EXPECT_TRUE(e.b->WatchHangupCall(runs, bump));
    EXPECT_EQ(runs->load(), 2);
    EXPECT_EQ(runs.use_count(), 1);
  }
}

// A peer that shuts its sending half has hung up for a kept client
// connection (WatchHangup) but not for a server's request (WatchHangupCall),
// which still writes its answer; the peer's close after that is seen, over
// TCP once this side's next write brings the reset.
TEST(SocketStream, AHalfCloseIsAHangUpOnlyWhereTheWatchSaysSo) {
  TempDir dir;
  for (const char* kind : {"tcp", "unix", "pair"}) {
    SCOPED_TRACE(kind);
    auto within = [&](auto done) {
      auto deadline = std::chrono::steady_clock::now() + kHang;
      while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    Ends kept = Connect(kind, dir);
    auto hung = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(kept.b->WatchHangup([hung] { ++*hung; }));
    ASSERT_FALSE(kept.a->CloseWrite());
    EXPECT_TRUE(within([&] { return hung->load() == 1; }));

    ::unlink(dir.Path("s.sock").c_str());
    Ends req = Connect(kind, dir);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto bump = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
    ASSERT_TRUE(req.b->WatchHangupCall(runs, bump));
    ASSERT_FALSE(req.a->CloseWrite());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs->load(), 0);
    ASSERT_TRUE(req.b->Write("answer").ok());
    char buf[16];
    auto n = req.a->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "answer");
    ASSERT_FALSE(req.a->Close());
    if (std::string(kind) == "tcp") {
      // The first write after the close goes out; the peer's reset ends the watch.
      req.b->Write("more").error().Ignore();
    }
    EXPECT_TRUE(within([&] { return runs->load() == 1; }));
    req.b->Close().Ignore();
    kept.a->Close().Ignore();
    kept.b->Close().Ignore();
    ::unlink(dir.Path("s.sock").c_str());
  }
}

TEST(SocketStream, ErrorTextNamesOperationAndEnds) {
  TempDir dir;
  Ends tcp = Connect("tcp", dir);
  ASSERT_FALSE(tcp.a->Close());
  char c;
  auto r = tcp.a->Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read tcp " + tcp.b->RemoteAddress() + "->" + tcp.b->LocalAddress() +
                                     ": use of closed network connection");
}

}  // namespace
}  // namespace base::net
