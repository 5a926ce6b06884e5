/*
 * Exercises listeners over real loopback TCP and unix sockets, from opening to closing. Accept
 * blocks, so it runs in a task of its own that passes its result through a channel; the test then
 * dials, closes or cancels, and waits for that result with a limit, so a lost wake-up fails
 * instead of hanging. The parameterised tests run the same steps for both kinds of socket. The
 * others cover what one kind alone has: ports and socket options for TCP, the socket file's life
 * for unix.
 */
#include "base/net/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/net/dial.h"
#include "base/net/neterror.h"
#include "base/net/sys.h"
#include "base/task.h"
#include "testing/support/tempdir.h"

namespace base::net {
namespace {

// A limit, not a delay: a result that arrives ends the wait at once, so the full ten seconds pass
// only when none comes.
constexpr Duration kHang = std::chrono::seconds(10);

// On success s is set and err is empty; on failure s is null and err holds the reason.
struct Accepted {
  StreamPtr s;
  Error err;
};

// Waits on the channel and the clock together. The result is empty when the clock wins, so callers
// test has_value() before they look inside.
std::optional<Accepted> RecvWithin(const Chan<Accepted>& ch) {
  std::optional<Accepted> got;
  Select(OnRecv(ch, [&](std::optional<Accepted> v) { got = std::move(v); }), OnRecv(RealClock().After(kHang)));
  return got;
}

// Returns without waiting for Accept to begin, so a Close or cancel that follows may come before
// the wait or during it; the tests expect the same outcome from both. The channel has room for one
// value, which lets the task send and finish even if a failed assertion has ended the test.
Chan<Accepted> AcceptInTask(ListenerPtr l, Context ctx = Background()) {
  auto ch = MakeChan<Accepted>(1);
  Go([l, ctx, ch] {
    auto s = l->Accept(ctx);
    ch.Send(s.ok() ? Accepted{*s, Error()} : Accepted{nullptr, s.error()}).Ignore();
  });
  return ch;
}

using TempDir = testing::support::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link with a missing target still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// A socket file with nobody listening behind it, as a crashed server leaves.
void MakeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // bind creates the file and closing the descriptor leaves it there. As listen is never called, a
  // connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

class ListenerTest : public testing::TestWithParam<std::string> {
 protected:
  Result<ListenerPtr> Open() {
    // The parameter also serves as the network name for Dial and in the expected error text, so it
    // must keep the spelling those use.
    return GetParam() == "tcp" ? ListenTCP("127.0.0.1:0") : ListenUnix(dir_.Path("l.sock"));
  }
  TempDir dir_;
};

TEST_P(ListenerTest, AcceptsADialedConnection) {
  auto l = Open();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto acc = AcceptInTask(*l);
  auto c = Dial(Background(), GetParam(), (*l)->Address());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto got = RecvWithin(acc);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->err) << got->err.Message();
  // A byte sent by the dialer and read from the accepted stream shows that the two are ends of one
  // connection.
  ASSERT_TRUE((*c)->Write("x").ok());
  char ch;
  auto r = got->s->Read(&ch, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ch, 'x');
}

TEST_P(ListenerTest, CloseWakesABlockedAccept) {
  auto l = Open();
  ASSERT_TRUE(l.ok());
  auto acc = AcceptInTask(*l);
  ASSERT_FALSE((*l)->Close());
  auto got = RecvWithin(acc);
  ASSERT_TRUE(got.has_value()) << "Accept still blocked after Close";
  EXPECT_TRUE(Is(got->err, ErrListenerClosed())) << got->err.Message();
  EXPECT_TRUE(Is(got->err, ErrClosed()));
  // Address is asked after Close here, so a closed listener must still report the address it had.
  EXPECT_EQ(got->err.Message(), "accept " + GetParam() + " " + (*l)->Address() + ": use of closed network connection");

  // Closing again is harmless; accepting again fails the same way.
  EXPECT_FALSE((*l)->Close());
  auto again = (*l)->Accept(Background());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrListenerClosed()));
}

TEST_P(ListenerTest, ContextEndStopsAccept) {
  auto l = Open();
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = WithCancel(Background());
  auto acc = AcceptInTask(*l, ctx);
  cancel();
  auto got = RecvWithin(acc);
  ASSERT_TRUE(got.has_value()) << "Accept still blocked after cancel";
  EXPECT_TRUE(Is(got->err, ErrCanceled())) << got->err.Message();
  // A cancelled wait must be distinguishable from a closed listener, since the listener can go on
  // accepting.
  EXPECT_FALSE(Is(got->err, ErrListenerClosed()));

  // The listener still works afterwards.
  auto acc2 = AcceptInTask(*l);
  auto c = Dial(Background(), GetParam(), (*l)->Address());
  ASSERT_TRUE(c.ok());
  auto got2 = RecvWithin(acc2);
  ASSERT_TRUE(got2.has_value());
  EXPECT_FALSE(got2->err);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListenerTest, testing::Values("tcp", "unix"),
                         [](const auto& info) { return info.param; });

TEST(ListenTCP, ReportsTheRealPortAndRefusesATakenOne) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Address();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");

  auto taken = ListenTCP(addr);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(ErrnoOf(taken.error()), EADDRINUSE);
}

// The descriptor of this process's socket from local to remote.
int SocketBetween(const std::string& local, const std::string& remote) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    // Both ends live in this process, so the order of the addresses matters: with a listener on
    // port 5000 and a client on 6000, the accepted socket is 5000 to 6000 and the client's is 6000
    // to 5000.
    if (detail::LocalAddressOf(fd) == local && detail::RemoteAddressOf(fd) == remote) return fd;
  }
  return -1;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  // -1 stands for a failed query and differs from every value the tests expect.
  if (::getsockopt(fd, level, name, &v, &len) < 0) return -1;
  return v;
}

// Small writes leave at once and a peer that vanished is found by probes,
// whether the listener was opened here or handed over.
TEST(ListenTCP, AcceptedConnectionsSendAtOnceAndProbeTheirPeer) {
  auto own = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  int handed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(handed, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(handed, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(handed, 8), 0);
  // The caller's descriptor is closed straight afterwards, so the accepts below work only if the
  // listener holds its own duplicate.
  auto file = FileListener(handed, "handed");
  ::close(handed);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  for (const ListenerPtr& l : {*own, *file}) {
    SCOPED_TRACE(l->Address());
    auto acc = AcceptInTask(l);
    auto c = DialTCP(Background(), l->Address());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto got = RecvWithin(acc);
    ASSERT_TRUE(got.has_value() && !got->err);
    int fd = SocketBetween(l->Address(), (*c)->LocalAddress());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Both values are in seconds: probing starts after 30 idle seconds and repeats every 30.
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  }
}

TEST(ListenTCP, EmptyHostListensOnEveryInterface) {
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Cuts after the last colon because an IPv6 host has colons of its own: "[::]:41234" gives
  // "41234".
  std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  auto c = DialTCP(Background(), "127.0.0.1:" + port);
  EXPECT_TRUE(c.ok()) << c.error().Message();
}

TEST(ListenUnix, ReplacesAStaleSocketAndRemovesItOnClose) {
  TempDir dir;
  std::string path = dir.Path("stale.sock");
  MakeStaleSocket(path);
  ASSERT_TRUE(Exists(path));
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(DialUnix(Background(), path).ok());
  ASSERT_FALSE((*l)->Close());
  EXPECT_FALSE(Exists(path));
}

TEST(ListenUnix, LeavesOtherFilesAndLiveSocketsAlone) {
  TempDir dir;
  std::string file = dir.Path("plain");
  std::ofstream(file) << "data";
  auto onfile = ListenUnix(file);
  ASSERT_FALSE(onfile.ok());
  EXPECT_EQ(onfile.error().Message(), "listen unix " + file + ": bind: address already in use");
  EXPECT_TRUE(Exists(file));

  std::string live = dir.Path("live.sock");
  auto first = ListenUnix(live);
  ASSERT_TRUE(first.ok());
  auto second = ListenUnix(live);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(ErrnoOf(second.error()), EADDRINUSE);
  // The first listener still owns its socket.
  EXPECT_TRUE(DialUnix(Background(), live).ok());
}

TEST(ListenUnix, CloseKeepsASocketFileThatReplacedItsOwn) {
  TempDir dir;
  std::string path = dir.Path("s.sock");
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  // Unlinking frees the name while the first listener stays open, so the file at this path then
  // belongs to the second one. Close must therefore not go by the path alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto other = ListenUnix(path);
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE((*l)->Close());
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(DialUnix(Background(), path).ok());
}

}  // namespace
}  // namespace base::net
