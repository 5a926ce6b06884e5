#include "base/net/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
  kHold,         // waits for an answer
  kHalfClose,    // ends its sending, waits for an answer
  kClose,        // leaves; once its end is acknowledged only a time-wait
                 // entry is left of its socket
  kReset,        // leaves with a reset: nothing is left of its socket
  kCloseUnsent,  // sends until the other side takes no more, then leaves:
                 // the kernel keeps its socket for the bytes on the way
};

// A process of uid that connects to address (from source, an IP without a
// port, or through the interface device, when given), sends a byte and
// holds the connection until the object goes (or closes it, as after
// says). Only system calls after the fork.
class Client {
 public:
  Client(uid_t uid, const std::string& address, int family, After after, const std::string& source = "",
         const std::string& device = "") {
    sockaddr_storage sa, from;
    const socklen_t len = SockAddr(address, family, &sa);
    const socklen_t from_len = source.empty() ? 0 : SockAddr(JoinHostPort(source, "0"), family, &from);
    int ready[2], hold[2];
    if (len == 0 || (!source.empty() && from_len == 0) || ::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (!DropTo(uid)) ::_exit(2);
      const int fd = ::socket(family, SOCK_STREAM, 0);
      if (fd < 0 || (from_len != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0)) ::_exit(3);
      if (!device.empty() &&
          ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0)
        ::_exit(3);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(3);
      if (::write(fd, "x", 1) != 1) ::_exit(4);
      if (after == After::kHalfClose) ::shutdown(fd, SHUT_WR);
      if (after == After::kCloseUnsent) {
        // The other side reads nothing: its buffer and then ours fill.
        static char chunk[64 * 1024];
        while (::send(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
      }
      if (after == After::kReset) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      if (after == After::kClose || after == After::kCloseUnsent || after == After::kReset) ::close(fd);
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
  bool left = false;         // refused as a peer that closed before it could be told
  std::optional<uid_t> uid;  // the refused peer's, when known
  std::string text;
};

Verdict Judge(const Error& err) {
  if (!err) return {true, false, std::nullopt, ""};
  const auto* r = As<PeerRefusedError>(err);
  return {false, r && r->Left(), r ? r->uid : std::nullopt, err.Message()};
}

// A verdict as one line a child reports: "a" or "r", "l" or "-", the uid
// or "-", a space and the text.
std::string Encode(const Verdict& v) {
  return std::string(v.allowed ? "a" : "r") + (v.left ? "l" : "-") + (v.uid ? std::to_string(*v.uid) : "-") + " " +
         v.text;
}

Verdict Decode(const std::string& report) {
  const size_t space = report.find(' ');
  if (report.size() < 3 || space == std::string::npos || (report[0] != 'a' && report[0] != 'r'))
    return {false, false, std::nullopt, "the checking child reported: " + report};
  Verdict v{report[0] == 'a', report[1] == 'l', std::nullopt, report.substr(space + 1)};
  if (report[2] != '-') v.uid = static_cast<uid_t>(std::stoul(report.substr(2, space - 2)));
  return v;
}

// What fn, run in a child, reports; "timed out" when it has not reported
// within limit (the child is killed then).
std::string InChild(const std::function<std::string()>& fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::string report = fn();
    ::_exit(::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string report;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(child, SIGKILL);
      report = "timed out";
      break;
    }
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return report;
}

// The tables' form of an IPv4 address and port ("0100007F:1F90"), or "".
std::string TableForm(const std::string& address) {
  auto hp = SplitHostPort(address);
  in_addr a{};
  if (!hp || inet_pton(AF_INET, hp->host.c_str(), &a) != 1) return "";
  uint32_t word;
  std::memcpy(&word, &a, 4);
  char out[32];
  std::snprintf(out, sizeof out, "%08X:%04X", word, static_cast<unsigned>(std::stoi(hp->port)));
  return out;
}

// Waits, up to 30 s, until the socket at the IPv4 address local, connected
// to remote, is a time-wait entry of the tables.
bool WaitTimeWait(const std::string& local, const std::string& remote) {
  const std::string want = TableForm(local) + " " + TableForm(remote) + " ";
  if (want.size() < 10) return false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;
       ::usleep(10000)) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen("/proc/net/tcp", "re"), &std::fclose);
    char line[512];
    while (f && std::fgets(line, sizeof line, f.get())) {
      // "   7: LOCAL REMOTE ST TX:RX TR:WHEN ...": TR 03 is a time-wait entry's.
      const char* p = std::strstr(line, want.c_str());
      if (p && std::strstr(p + want.size(), " 03:")) return true;
    }
  }
  return false;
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
// a child set up so, which reports it.
Verdict JudgeIn(View view, const Stream& s) {
  if (view == View::kWhole) return Judge(CheckPeerUser(s));
  return Decode(InChild([&] {
    const bool ready = view == View::kNoTables ? HideTables() : RefuseNetlink();
    return ready ? Encode(Judge(CheckPeerUser(s))) : std::string("setup failed");
  }));
}

struct Case {
  std::string name;
  std::string listen;  // the listener's address
  int client_family;
  uid_t client;
  After after;
  bool allowed;
  std::optional<uid_t> refused_uid;
  std::string device = "";  // the interface the client's socket is bound to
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
  Client client(c.client, target, c.client_family, c.after, "", c.device);
  ASSERT_TRUE(client.connected());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto s = (*l)->Accept(ctx);
  cancel();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The end of a client that closed is acknowledged late (the other side
  // hopes to send it with an answer): its socket is whole until then.
  if (c.after == After::kClose) ASSERT_TRUE(WaitTimeWait((*s)->RemoteAddress(), (*s)->LocalAddress()));
  Verdict v = JudgeIn(view, **s);
  EXPECT_EQ(v.allowed, c.allowed) << v.text;
  EXPECT_EQ(v.uid, c.refused_uid) << v.text;
  if (c.refused_uid) {
    EXPECT_NE(v.text.find("uid " + std::to_string(*c.refused_uid)), std::string::npos) << v.text;
    EXPECT_NE(v.text.find((*s)->RemoteAddress()), std::string::npos) << v.text;
  }
  // Refused with no uid: a client that left, and the refusal says so.
  EXPECT_EQ(v.left, !c.allowed && !c.refused_uid) << v.text;
  if (v.left) {
    EXPECT_NE(v.text.find("closed it before its user could be identified"), std::string::npos) << v.text;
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
                        // Only a time-wait entry is left of its socket, which names
                        // no owner, or nothing (a reset): refused, even for what
                        // was the user's.
                        Case{"OtherUserThatLeft", "127.0.0.1:0", AF_INET, kNobody, After::kClose, false, std::nullopt},
                        Case{"OwnUserThatLeft", "127.0.0.1:0", AF_INET, 0, After::kClose, false, std::nullopt},
                        Case{"OwnUserThatReset", "127.0.0.1:0", AF_INET, 0, After::kReset, false, std::nullopt},
                        // Closed with bytes still on the way: the kernel keeps the
                        // socket, and its owner, until they are taken.
                        Case{"OwnUserThatLeftBytesOnTheWay", "127.0.0.1:0", AF_INET, 0, After::kCloseUnsent, true,
                             std::nullopt},
                        Case{"OtherUserThatLeftBytesOnTheWay", "127.0.0.1:0", AF_INET, kNobody, After::kCloseUnsent,
                             false, kNobody},
                        // Bound to the loopback interface (curl --interface lo).
                        Case{"OwnUserBoundToTheLoopbackDevice", "127.0.0.1:0", AF_INET, 0, After::kHold, true,
                             std::nullopt, "lo"},
                        Case{"OtherUserBoundToTheLoopbackDevice", "[::1]:0", AF_INET6, kNobody, After::kHold, false,
                             kNobody, "lo"},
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

constexpr char kIP[] = "/usr/sbin/ip";

// Whether argv (an absolute path first) ran and exited 0.
bool Ran(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another address of this machine, as its LAN, Wi-Fi or a bridge gives it.
constexpr char kSecondIPv4[] = "10.77.0.1";
constexpr char kSecondIPv6[] = "fd77::1";

// Gives this process (a child of the test) a network of its own: loopback,
// and a pair of virtual Ethernet interfaces, one holding the second
// addresses.
bool OwnNetwork() {
  return ::unshare(CLONE_NEWNET) == 0 && Ran({kIP, "link", "set", "lo", "up"}) &&
         Ran({kIP, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"}) &&
         Ran({kIP, "addr", "add", "10.77.0.1/24", "dev", "qv0"}) &&
         Ran({kIP, "addr", "add", "fd77::1/64", "dev", "qv0", "nodad"}) && Ran({kIP, "link", "set", "qv0", "up"}) &&
         Ran({kIP, "link", "set", "qv1", "up"});
}

// A listening socket on address ("[::]:0" listens on every address of
// both families); its port, or 0.
int RawListen(const std::string& address, int* port) {
  const int family = address[0] == '[' ? AF_INET6 : AF_INET;
  sockaddr_storage sa;
  socklen_t len = SockAddr(address, family, &sa);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return -1;
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return fd;
}

struct SourceCase {
  std::string name;
  std::string listen;  // the listener's address
  std::string target;  // the address the client calls, at the listener's port
  std::string source;  // the address the client binds
  int client_family;
  uid_t client;
  bool allowed;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class FromAnotherAddressTest : public testing::TestWithParam<SourceCase> {};

// A connection to a loopback address comes from this machine whatever
// address its client bound, and is told by its owner; a connection to
// another address of the machine is the network's, as its listener chose.
TEST_P(FromAnotherAddressTest, TheListenersAddressDecides) {
  ASSERT_EQ(::geteuid(), 0u) << "the cases make a network and connect as other users: run as root";
  ASSERT_EQ(::access(kIP, X_OK), 0) << kIP << " is missing: run scripts/install-deps.sh";
  const SourceCase& c = GetParam();
  std::string remote;
  const Verdict v = Decode(InChild([&] {
    if (!OwnNetwork()) return std::string("setup failed");
    int port = 0;
    const int l = RawListen(c.listen, &port);
    if (l < 0) return std::string("listen failed");
    Client client(c.client, JoinHostPort(c.target, std::to_string(port)), c.client_family, After::kHold, c.source);
    if (!client.connected()) return std::string("the client did not connect");
    const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::string("accept failed");
    auto s = NewSocketStream(fd);
    // The peer is the second address, whatever the check makes of it.
    if (s->RemoteAddress().find(c.source) == std::string::npos) return "peer " + s->RemoteAddress();
    return Encode(Judge(CheckPeerUser(*s)));
  }));
  EXPECT_EQ(v.allowed, c.allowed) << v.text;
  if (!c.allowed) {
    EXPECT_EQ(v.uid, c.client) << v.text;
    EXPECT_NE(v.text.find(c.source), std::string::npos) << v.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FromAnotherAddressTest,
    testing::Values(
        SourceCase{"OtherUserFromASecondIPv4Address", "127.0.0.1:0", "127.0.0.1", kSecondIPv4, AF_INET, kNobody,
                   false},
        SourceCase{"OwnUserFromASecondIPv4Address", "127.0.0.1:0", "127.0.0.1", kSecondIPv4, AF_INET, 0, true},
        SourceCase{"OtherUserFromASecondIPv6Address", "[::1]:0", "::1", kSecondIPv6, AF_INET6, kNobody, false},
        SourceCase{"OwnUserFromASecondIPv6Address", "[::1]:0", "::1", kSecondIPv6, AF_INET6, 0, true},
        SourceCase{"OtherUserFromASecondAddressToEveryAddress", "[::]:0", "127.0.0.1", kSecondIPv4, AF_INET, kNobody,
                   false},
        // The listener is open to that network: anyone there may call.
        SourceCase{"OtherUserAtTheSecondAddressOfEveryAddress", "[::]:0", kSecondIPv4, kSecondIPv4, AF_INET, kNobody,
                   true}),
    [](const testing::TestParamInfo<SourceCase>& i) { return i.param.name; });

// Replaces this process's socket tables with ones whose walk does not end
// (as a machine with a great many sockets would take long): /proc/net/tcp
// is a pipe that a writer feeds a line of some other connection every few
// milliseconds, for ever. Its own mount namespace keeps it to this process.
bool EndlessTables() {
  const std::string net = "/proc/" + std::to_string(::getpid()) + "/net";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", net.c_str(), "tmpfs", 0, nullptr) != 0 || ::mkfifo((net + "/tcp").c_str(), 0600) != 0)
    return false;
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(120);
    const int fd = ::open((net + "/tcp").c_str(), O_RDWR);
    const char line[] =
        "   0: 0100007F:0001 0100007F:0002 01 00000000:00000000 00:00000000 00000000     0        0 1 1 0 10 0\n";
    while (fd >= 0 && ::write(fd, line, sizeof line - 1) > 0) ::usleep(5000);
    ::_exit(0);
  }
  struct stat st {};
  return writer > 0 && ::stat("/proc/net/tcp", &st) == 0 && S_ISFIFO(st.st_mode);
}

// Every new connection waits on its check: a lookup that does not end
// ends at the check's limit, or at its context's deadline when that comes
// first, and the connection is refused naming the wait.
TEST(CheckPeerUser, ALookupThatDoesNotEndIsRefusedAtItsBound) {
  ASSERT_EQ(::geteuid(), 0u) << "the check's tables are replaced in a namespace: run as root";
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  Client client(0, (*l)->Address(), AF_INET, After::kHold);
  ASSERT_TRUE(client.connected());
  auto [actx, acancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto s = (*l)->Accept(actx);
  acancel();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  for (const bool own_deadline : {false, true}) {
    SCOPED_TRACE(own_deadline ? "a context with a deadline" : "no deadline of the caller's");
    // Made here: the child has no timer to end it, only its deadline.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    const Verdict v = Decode(InChild([&, ctx = ctx] {
      if (!EndlessTables() || !RefuseNetlink()) return std::string("setup failed");
      return Encode(Judge(own_deadline ? CheckPeerUser(ctx, **s) : CheckPeerUser(**s)));
    }));
    cancel();
    EXPECT_FALSE(v.allowed) << v.text;
    EXPECT_FALSE(v.left) << v.text;
    EXPECT_NE(v.text.find("context deadline exceeded"), std::string::npos) << v.text;
    if (own_deadline) {
      EXPECT_EQ(v.text.find("took longer than"), std::string::npos) << v.text;
    } else {
      EXPECT_NE(v.text.find("took longer than 5s"), std::string::npos) << v.text;
    }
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
