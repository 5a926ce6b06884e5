// Listening with the helper daemon's fallback, against the stand-in daemon
// on a unix socket: the wire bytes, the descriptor checks and every failure
// the exchange can end in.
#include "agent/pkg/velkor/localdialer/localdialer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "testing/portgate/portgate.h"
#include "testing/support/tempdir.h"

namespace agent::velkor::localdialer {
namespace {

namespace pg = ::testing::portgate;

// Runs fn on a thread of its own whose effective capabilities lack the
// right to bind ports below 1024 (capabilities are per thread, so the rest
// of the process, the stand-in daemon included, keeps it).
template <typename F>
auto WithoutBindService(F fn) {
  // fn's result type must be constructible from an error. This placeholder is overwritten once fn
  // has run on the thread.
  decltype(fn()) out = base::New("not run");
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The version 3 layout splits a capability set into two 32-bit words, and pid 0 means the
    // calling thread. CAP_NET_BIND_SERVICE is 10, so bit 10 of word 0 is cleared. If either call
    // fails, fn still runs with its full rights, so a test has to check for itself that a direct
    // bind is refused.
    if (syscall(SYS_capget, &hdr, data) == 0) {
      data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
      syscall(SYS_capset, &hdr, data);
    }
    out = fn();
  });
  t.join();
  return out;
}

// A port that nobody listens on right now.
int FreePort() {
  // Port 0 lets the kernel choose. The listener is closed before the number is returned, so
  // another process may take the port in between; a failed listen gives 0.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Address();
  (*l)->Close().Ignore();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// A privileged port that this process could bind with its capabilities.
int FreePrivilegedPort() {
  // Returns the first port from 900 to 1023 that can be listened on, released again, or 0 when
  // there is none.
  for (int p = 900; p < 1024; ++p) {
    auto l = base::net::ListenTCP("127.0.0.1:" + std::to_string(p));
    if (l) {
      (*l)->Close().Ignore();
      return p;
    }
  }
  return 0;
}

class LocalDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = pg::Daemon::Start(dir_.Path("portgated.sock"));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    daemon_ = std::move(*d);
    opts_.socket = daemon_->socket();
  }

  ::testing::support::TempDir dir_{"localdialer_test"};
  std::unique_ptr<pg::Daemon> daemon_;
  Daemon opts_;
};

// Port 0 needs no privilege, so the accepted cases are bound by the process itself. The final
// check shows that neither these nor the mismatched pairs reached the daemon.
TEST_F(LocalDialerTest, TheModeChoosesTheAddressFamily) {
  struct Case {
    std::string mode, ip;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"IPv4-only", "127.0.0.1", true},  {"IPv4-only", "::1", false}, {"IPv6-only", "::1", true},
      {"IPv6-only", "127.0.0.1", false}, {"", "::1", true},           {"dual", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.ip);
    auto l = ListenTCP("tcp", c.mode, c.ip, 0, opts_);
    EXPECT_EQ(l.ok(), c.ok) << (l.ok() ? (*l)->Address() : l.error().Message());
    if (l.ok()) (*l)->Close().Ignore();
  }
  EXPECT_TRUE(daemon_->Received().empty());
}

// The direct attempt comes first to prove that the reduced thread really is refused; otherwise the
// second listen could succeed without the daemon. Dialing and accepting then show that the
// descriptor handed back is a live listener.
TEST_F(LocalDialerTest, APortTheSystemRefusesIsBoundByTheDaemon) {
  int port = FreePrivilegedPort();
  ASSERT_GT(port, 0) << "no privileged port could be bound: the test needs CAP_NET_BIND_SERVICE";
  auto direct = WithoutBindService([&] { return base::net::ListenTCP("127.0.0.1:" + std::to_string(port)); });
  ASSERT_FALSE(direct.ok()) << "the port was bindable without the capability";
  EXPECT_TRUE(isPermissionDenied(direct.error())) << direct.error().Message();

  auto l = WithoutBindService([&] { return ListenTCP("tcp", "IPv4-only", "127.0.0.1", port, opts_); });
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(port));
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto accepted = (*l)->Accept(base::Background());
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  (*accepted)->Close().Ignore();
  (*c)->Close().Ignore();
  (*l)->Close().Ignore();

  auto got = daemon_->Received();
  ASSERT_EQ(got.size(), 1u);
  const std::string& b = got[0];
  // Magic, version, tag, command, IPv4 address, port and a closing zero: 57 bytes. Version 22 is
  // below 128, so its varint is the single byte 0x16 followed by three zeros of padding.
  ASSERT_EQ(b.size(), 5u + 4 + 40 + 1 + 4 + 2 + 1);
  EXPECT_EQ(b.substr(0, 9), std::string("PG4TE\x16\x00\x00\x00", 9));
  for (char ch : b.substr(9, 40)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(ch));
  EXPECT_EQ(b.substr(49), std::string("\x06\x01\x00\x00\x7f", 5) + static_cast<char>(port & 0xff) +
                              static_cast<char>(port >> 8) + std::string("\x00", 1));
}

TEST_F(LocalDialerTest, ABindRequestForPort80HasTheExactBytes) {
  daemon_->Set({.result = 49});
  auto l = listenTCPPgate("127.0.0.1", 80, opts_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "bind: cannot assign requested address.");
  // The literals contain zero bytes, so the length is passed explicitly; without it the string
  // would end at the first zero.
  EXPECT_EQ(daemon_->Received().at(0).substr(49), std::string("\x06\x01\x00\x00\x7f\x50\x00\x00", 8));
}

// Result 1 makes both calls fail, as only the recorded bytes matter here. Unlike the reversed IPv4
// form, the sixteen bytes keep their order: ::1 is fifteen zeros, then 01.
TEST_F(LocalDialerTest, AnIPv4MappedAddressIsSentAsIPv4AndIPv6AsSixteenBytes) {
  daemon_->Set({.result = 1});
  EXPECT_FALSE(listenTCPPgate("::ffff:127.0.0.1", 80, opts_).ok());
  EXPECT_FALSE(listenTCPPgate("::1", 80, opts_).ok());
  auto got = daemon_->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(49), std::string("\x06\x01\x00\x00\x7f\x50\x00\x00", 8));
  EXPECT_EQ(got[1].substr(49), std::string("\x0f", 1) + std::string(15, '\0') + "\x01" + std::string("\x50\x00\x00", 3));
}

TEST_F(LocalDialerTest, WrongDescriptorsAndFailureCodesAreRefused) {
  struct Case {
    std::string name;
    pg::Behaviour b;
    std::string error;
  };
  // The texts are matched as substrings. Two descriptors end in the "array of fds was empty" error
  // because readResult uses that text for any count other than one.
  const std::vector<Case> cases = {
      {"another port", {.pass = pg::Behaviour::Pass::kWrongPort}, "not a TCP listener on port"},
      {"not listening", {.pass = pg::Behaviour::Pass::kNotListening}, "not a TCP listener on port"},
      {"no descriptor", {.pass = pg::Behaviour::Pass::kNone}, "no file descriptor"},
      {"two descriptors", {.pass = pg::Behaviour::Pass::kTwo}, "array of fds was empty"},
      {"in use", {.result = 48}, "port is already allocated."},
      {"failed", {.result = 1}, "command failed"},
      {"unknown code", {.result = 7}, "failed to unmarshal command result"},
      {"wrong hello", {.hello = pg::Behaviour::Hello::kWrong}, "handshake failed: unexpected daemon hello \"HTTP/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->Set(c.b);
    int port = FreePort();
    auto l = listenTCPPgate("127.0.0.1", port, opts_);
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.error().Message().find(c.error), std::string::npos) << l.error().Message();
  }
}

TEST_F(LocalDialerTest, OldAndSplitHellosAreRead) {
  // The old hello ends after its five bytes, so waiting for a version would run into the deadline.
  // The split one needs a reader that collects pieces until a field is complete.
  for (auto b : {pg::Behaviour{.hello = pg::Behaviour::Hello::kOld}, pg::Behaviour{.split_hello = true}}) {
    daemon_->Set(b);
    int port = FreePort();
    auto l = listenTCPPgate("127.0.0.1", port, opts_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(port));
    (*l)->Close().Ignore();
  }
}

TEST_F(LocalDialerTest, AMissingDaemonIsNamed) {
  Daemon none{.socket = dir_.Path("none.sock")};
  auto l = listenTCPPgate("127.0.0.1", 80, none);
  ASSERT_FALSE(l.ok());
  // rfind with position 0 tests for a prefix; what follows it is the system's own error text.
  EXPECT_EQ(l.error().Message().rfind("failed to connect to " + none.socket + ": is portgated running?: ", 0), 0u)
      << l.error().Message();
}

TEST_F(LocalDialerTest, ASilentDaemonEndsWithTheTimeOut) {
  // Nothing accepts on this socket, yet the kernel completes the connect from the backlog and
  // buffers the client's hello. The 200 ms therefore run out while waiting for the daemon's hello,
  // which is why the error says handshake and not connect.
  auto mute = base::net::ListenUnix(dir_.Path("mute.sock"));
  ASSERT_TRUE(mute.ok());
  Daemon silent{.socket = dir_.Path("mute.sock"), .timeout = std::chrono::milliseconds(200)};
  auto l = listenTCPPgate("127.0.0.1", 80, silent);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message().rfind("handshake failed: ", 0), 0u) << l.error().Message();
  (*mute)->Close().Ignore();
}

TEST_F(LocalDialerTest, APortInUseNeverContactsTheDaemon) {
  // This listener stays open for the whole test, so the port remains taken. The expected text is
  // the system's own, not the "port is already allocated." that a daemon's result 48 would give.
  auto taken = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string a = (*taken)->Address();
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  auto l = ListenTCP("tcp", "IPv4-only", "127.0.0.1", port, opts_);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().Message().find("address already in use"), std::string::npos) << l.error().Message();
  EXPECT_TRUE(daemon_->Received().empty());
}

}  // namespace
}  // namespace agent::velkor::localdialer
