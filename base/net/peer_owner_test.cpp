#include "base/net/peer_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "base/net/addr.h"
#include "base/net/listener.h"
#include "base/net/socket.h"

namespace base::net {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 1234;  // a user of no account: only its number matters

bool DropTo(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// The address of an IP:port in the family a client socket of family uses
// (an IPv4 address in its mapped form for an IPv6 socket).
socklen_t SockAddr(const std::string& hostport, int family, sockaddr_storage* out) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return 0;
  const auto port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  std::string host = hp->host;
  std::memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = port;
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1 ? sizeof *a : 0;
  }
  if (host.find(':') == std::string::npos) host = "::ffff:" + host;
  auto* a = reinterpret_cast<sockaddr_in6*>(out);
  a->sin6_family = AF_INET6;
  a->sin6_port = port;
  return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1 ? sizeof *a : 0;
}

// What a client does once it has sent its byte.
enum class After {
  kHold,       // waits for an answer
  kHalfClose,  // ends its sending, waits for an answer
  kClose,      // leaves: its socket lingers without a process
};

// A process of uid that connects to address, sends a byte and holds the
// connection until the object goes (or closes it, as after says). Only
// system calls after the fork.
class Client {
 public:
  Client(uid_t uid, const std::string& address, int family, After after) {
    sockaddr_storage sa;
    const socklen_t len = SockAddr(address, family, &sa);
    int ready[2], hold[2];
    if (len == 0 || ::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (!DropTo(uid)) ::_exit(2);
      const int fd = ::socket(family, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(3);
      if (::write(fd, "x", 1) != 1) ::_exit(4);
      if (after == After::kHalfClose) ::shutdown(fd, SHUT_WR);
      if (after == After::kClose) ::close(fd);
      if (::write(ready[1], "r", 1) != 1) ::_exit(5);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    connected_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Client() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool connected_ = false;
};

struct Verdict {
  bool allowed = false;
  std::optional<uid_t> uid;  // the refused peer's, when known
  std::string text;
};

Verdict Judge(const Error& err) {
  if (!err) return {true, std::nullopt, ""};
  const auto* r = As<PeerRefusedError>(err);
  return {false, r ? r->uid : std::nullopt, err.Message()};
}

// How the checking process may find the owner.
enum class View {
  kWhole,      // as the machine is
  kNoTables,   // /proc/net/tcp{,6} cannot be read (a hardened /proc)
  kNoNetlink,  // no netlink socket may be opened (a sandbox's filter)
};

// Hides the socket tables from this process: a mount namespace of its own
// with an empty folder over /proc/self/net.
bool HideTables() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc/self/net", "tmpfs", 0, nullptr) == 0 && ::access("/proc/net/tcp", F_OK) != 0;
}

// Makes socket(AF_NETLINK, ...) fail with EAFNOSUPPORT in this process, as
// a sandbox's system-call filter does.
bool RefuseNetlink() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      // The low word of the first argument (both machines are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    return false;
  const int probe = ::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (probe >= 0) ::close(probe);
  return probe < 0 && errno == EAFNOSUPPORT;
}

// The verdict on s of a checking process with the given view: this one, or
// a child set up so, which reports it through a pipe.
Verdict JudgeIn(View view, const Stream& s) {
  if (view == View::kWhole) return Judge(CheckPeerUser(s));
  int out[2];
  if (::pipe(out) != 0) return {false, std::nullopt, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const bool ready = view == View::kNoTables ? HideTables() : RefuseNetlink();
    std::string report = "setup failed";
    if (ready) {
      Verdict v = Judge(CheckPeerUser(s));
      report = std::string(v.allowed ? "a" : "r") + (v.uid ? std::to_string(*v.uid) : "-") + " " + v.text;
    }
    ::_exit(::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const size_t space = report.find(' ');
  if (report.size() < 2 || space == std::string::npos || (report[0] != 'a' && report[0] != 'r'))
    return {false, std::nullopt, "the checking child reported: " + report};
  Verdict v{report[0] == 'a', std::nullopt, report.substr(space + 1)};
  if (report[1] != '-') v.uid = static_cast<uid_t>(std::stoul(report.substr(1, space - 1)));
  return v;
}

struct Case {
  std::string name;
  std::string listen;  // the listener's address
  int client_family;
  uid_t client;
  After after;
  bool allowed;
  std::optional<uid_t> refused_uid;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<std::tuple<Case, View>>& i) {
  constexpr const char* kViews[] = {"", "_WithoutTables", "_WithoutNetlink"};
  return std::get<0>(i.param).name + kViews[static_cast<int>(std::get<1>(i.param))];
}

class CheckPeerUserTest : public testing::TestWithParam<std::tuple<Case, View>> {};

// The checking side is this test, as root. Each case gives the same verdict
// however the owner is found.
TEST_P(CheckPeerUserTest, AllowsOnlyTheUserAndRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "the cases connect as other users: run as root";
  const auto& [c, view] = GetParam();
  auto l = ListenTCP(c.listen);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string target = (*l)->Address();
  // A listener on every address is reached at loopback.
  if (target.rfind("[::]", 0) == 0) target = "127.0.0.1" + target.substr(4);
  Client client(c.client, target, c.client_family, c.after);
  ASSERT_TRUE(client.connected());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto s = (*l)->Accept(ctx);
  cancel();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Verdict v = JudgeIn(view, **s);
  EXPECT_EQ(v.allowed, c.allowed) << v.text;
  EXPECT_EQ(v.uid, c.refused_uid) << v.text;
  if (c.refused_uid) {
    EXPECT_NE(v.text.find("uid " + std::to_string(*c.refused_uid)), std::string::npos) << v.text;
    EXPECT_NE(v.text.find((*s)->RemoteAddress()), std::string::npos) << v.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, CheckPeerUserTest,
    testing::Combine(
        testing::Values(Case{"OwnUserOnIPv4", "127.0.0.1:0", AF_INET, 0, After::kHold, true, std::nullopt},
                        Case{"OtherUserOnIPv4", "127.0.0.1:0", AF_INET, kNobody, After::kHold, false, kNobody},
                        Case{"OwnUserOnIPv6", "[::1]:0", AF_INET6, 0, After::kHold, true, std::nullopt},
                        Case{"OtherUserOnIPv6", "[::1]:0", AF_INET6, kNobody, After::kHold, false, kNobody},
                        // An IPv4 client of a listener on every address: mapped on this side.
                        Case{"OtherUserOnDualStack", "[::]:0", AF_INET, kNobody, After::kHold, false, kNobody},
                        Case{"OwnUserOnDualStack", "[::]:0", AF_INET, 0, After::kHold, true, std::nullopt},
                        // An IPv6 socket that reached an IPv4 listener through the mapped form.
                        Case{"OtherUserMappedToIPv4", "127.0.0.1:0", AF_INET6, kNobody, After::kHold, false, kNobody},
                        // Its socket lingers without a process, whose uid is no
                        // longer told: refused, even for what was the user's.
                        Case{"OtherUserThatLeft", "127.0.0.1:0", AF_INET, kNobody, After::kClose, false, std::nullopt},
                        Case{"OwnUserThatLeft", "127.0.0.1:0", AF_INET, 0, After::kClose, false, std::nullopt},
                        // A client that ends its sending still holds its socket.
                        Case{"OwnUserThatHalfClosed", "127.0.0.1:0", AF_INET, 0, After::kHalfClose, true, std::nullopt},
                        Case{"OtherUserThatHalfClosed", "127.0.0.1:0", AF_INET, kNobody, After::kHalfClose, false,
                             kNobody}),
        testing::Values(View::kWhole, View::kNoTables, View::kNoNetlink)),
    CaseName);

// A program run by an ordinary user: its user and root get in, others not.
// The checking side is a child of that user; it reports its verdict.
TEST(CheckPeerUser, AProgramOfAnOrdinaryUserAllowsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "the cases run as other users: run as root";
  struct Row {
    uid_t client;
    char want;  // 'a' allowed, 'r' refused
  };
  for (const Row& row : {Row{0, 'a'}, Row{kUser, 'a'}, Row{kNobody, 'r'}}) {
    SCOPED_TRACE("client uid " + std::to_string(row.client));
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    int verdict[2];
    ASSERT_EQ(::pipe(verdict), 0);
    const pid_t checker = ::fork();
    if (checker == 0) {
      ::close(verdict[0]);
      if (!DropTo(kUser)) ::_exit(2);
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) ::_exit(3);
      const char v = CheckPeerUser(*NewSocketStream(fd)) ? 'r' : 'a';
      ::_exit(::write(verdict[1], &v, 1) == 1 ? 0 : 4);
    }
    ::close(verdict[1]);
    ::close(lfd);
    {
      Client client(row.client, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), AF_INET, After::kHold);
      EXPECT_TRUE(client.connected());
      char got = '?';
      EXPECT_EQ(::read(verdict[0], &got, 1), 1);
      EXPECT_EQ(got, row.want);
    }
    ::close(verdict[0]);
    int status = 0;
    ::waitpid(checker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(CheckPeerUser, StreamsThatAreNotTCPPass) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(CheckPeerUser(*pair->first));
}

TEST(LoopbackPeerOwner, FailsForASocketNotOnThisMachine) {
  // Nobody holds this connection's other end.
  auto owner = LoopbackPeerOwner("127.0.0.1:1", "127.0.0.1:2");
  ASSERT_FALSE(owner.ok());
  EXPECT_NE(owner.error().Message().find("127.0.0.1:2"), std::string::npos) << owner.error().Message();
  EXPECT_FALSE(LoopbackPeerOwner("/run/x.sock", "").ok());
}

// A client reset its connection, and a listener of this user took its port
// since: the listener is no peer of the connection, however alike their
// addresses.
TEST(LoopbackPeerOwner, AClientsPortTakenByAListenerIsNotItsSocket) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  sockaddr_storage sa;
  const socklen_t len = SockAddr((*l)->Address(), AF_INET, &sa);
  // A port of its own (one connect picks may be shared with other
  // connections, which would keep the listener out).
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(c, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), len), 0);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto s = (*l)->Accept(ctx);
  cancel();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string local = (*s)->LocalAddress(), remote = (*s)->RemoteAddress();
  ASSERT_TRUE(LoopbackPeerOwner(local, remote).ok());
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(c);
  auto squatter = ListenTCP(remote);
  ASSERT_TRUE(squatter.ok()) << squatter.error().Message();
  auto owner = LoopbackPeerOwner(local, remote);
  EXPECT_FALSE(owner.ok()) << "owner uid " << *owner;
}

}  // namespace
}  // namespace base::net
