// The user-mode network against a real guest network stack: a network
// namespace whose tap is pumped to the switch's datagram socket. What the
// guest reaches of the host, and what the switch's thread costs once its
// connections have ended.
#include "agent/pkg/vm/usernet/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"
#include "testing/vmnet/netns_guest.h"

namespace agent::vm::usernet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVMMAC = "5a:94:ef:e4:0c:01";

// Every test of this program runs in a network namespace of its own, made
// at load time before any thread starts: the loopback the guest must not
// reach is this program's alone, and nothing of the guest's leaves it.
const bool kPrivateNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return ok;
}();

// A socket of this program on 127.0.0.1 (TCP listening, or UDP bound).
struct HostSocket {
  int fd = -1;
  int port = 0;
  explicit HostSocket(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (type != SOCK_STREAM || ::listen(fd, 16) == 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HostSocket() { ::close(fd); }
  bool Ready(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // The next connection's bytes until its end, or the next datagram; ""
  // when none comes within ms.
  std::string Next(int ms) const {
    if (!Ready(ms)) return "";
    char buf[4096];
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    std::string got;
    for (pollfd p{c, POLLIN, 0}; ::poll(&p, 1, ms) == 1;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ::close(c);
    return got;
  }
};

// The switch serving a network-namespace guest at 10.20.4.3 (gateway
// 10.20.4.254, host alias 10.20.4.4) on a task whose thread's CPU time the
// tests read.
class UsernetGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrivateNetwork) << "needs root: a network namespace of the test's own";
    auto g = testing::vmnet::NetnsGuest::Start(kVMMAC);
    ASSERT_TRUE(g) << g.error().Message();
    guest = std::move(*g);
    Config cfg;
    cfg.Network = *ParseIPv4("10.20.4.0");
    cfg.PrefixLength = 24;
    cfg.GatewayMAC = *ParseMAC("5a:94:ef:e4:0c:dd");
    cfg.GatewayIP = *ParseIPv4("10.20.4.254");
    cfg.StaticLeases[*ParseMAC(kVMMAC)] = *ParseIPv4("10.20.4.3");
    cfg.HostAliases = {*ParseIPv4("10.20.4.4")};
    auto n = VirtualNetwork::New(cfg);
    ASSERT_TRUE(n) << n.error().Message();
    net = *n;
    hostEnd = guest->TakeHostEnd();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop = cancel;
    serving = base::Go([this, ctx = ctx] {
      tid = pid_t(::syscall(SYS_gettid));
      net->Serve(ctx, hostEnd).Ignore();
    });
    for (auto end = std::chrono::steady_clock::now() + 10s; tid == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(tid, 0) << "the switch never started";
  }

  void TearDown() override {
    if (stop) stop();
    serving.Wait();
    if (hostEnd >= 0) ::close(hostEnd);
  }

  void AddressGuest() {
    for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "addr", "add", "10.20.4.3/24", "dev", "eth0"},
                                          {"ip", "route", "add", "default", "via", "10.20.4.254"}}) {
      auto r = guest->Run(argv);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  // The switch thread's CPU seconds so far (user and system).
  double SwitchCPU() const {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  // The share of a core the switch's thread took over the next window.
  double SwitchLoadOver(std::chrono::milliseconds window) const {
    double before = SwitchCPU();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (SwitchCPU() - before) / secs;
  }

  base::Result<base::net::StreamPtr> DialGuest(int port, base::Duration limit) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto c = net->Dial(ctx, *ParseIPv4("10.20.4.3"), port);
    cancel();
    return c;
  }
  // A dial that waits for the guest's listener to come up.
  base::Result<base::net::StreamPtr> DialGuestListener(int port) {
    base::Result<base::net::StreamPtr> c = base::New("never dialed");
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      c = DialGuest(port, 5s);
      if (c) break;
      std::this_thread::sleep_for(100ms);
    }
    return c;
  }

  std::unique_ptr<testing::vmnet::NetnsGuest> guest;
  VirtualNetwork::Ptr net;
  int hostEnd = -1;
  base::CancelFunc stop;
  base::Task serving;
  std::atomic<pid_t> tid{0};
};

// Well under the full core a spin takes, well over an idle switch's share
// on a busy machine.
constexpr double kIdleLoad = 0.1;

TEST_F(UsernetGuest, TheSwitchIdlesOnceConnectionsHaveEndedOnTheHostSide) {
  // The guest is not up yet: a dial gives up on it (as the VM's login loop
  // does, after a second), and libslirp goes on sending that dial's SYN.
  auto early = DialGuest(22, 1s);
  ASSERT_FALSE(early) << "a guest with no address answered";
  // The guest comes up and its server answers a repeated SYN: libslirp
  // connects it to the dial given up on, whose end is closed, while the
  // server's greeting waits to be written there.
  AddressGuest();
  ASSERT_FALSE(HasFatalFailure());
  auto late = guest->Run({"sh", "-c", "echo SSH-2.0-guest | busybox nc -l -p 22"}, 40);
  ASSERT_TRUE(late) << late.error().Message();
  double load = SwitchLoadOver(3s);
  std::printf("switch load after the late answer: %.1f %% of a core\n", 100 * load);
  EXPECT_LT(load, kIdleLoad) << "the switch spins on the dial given up on";

  // A dial its caller closes while the guest still sends (a client of a
  // published port that leaves in the middle of a download).
  guest->Spawn({"sh", "-c", "busybox nc -l -p 2000 < /dev/zero"});
  auto c = DialGuestListener(2000);
  ASSERT_TRUE(c) << c.error().Message();
  char buf[65536];
  size_t got = 0;
  while (got < (1 << 20)) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the download ended early";
    got += *n;
  }
  (*c)->Close().Ignore();
  load = SwitchLoadOver(3s);
  std::printf("switch load after a download left midway: %.1f %% of a core\n", 100 * load);
  EXPECT_LT(load, kIdleLoad) << "the switch spins on the closed download";
}

TEST_F(UsernetGuest, OpenAndHalfClosedConnectionsKeepCarryingData) {
  AddressGuest();
  ASSERT_FALSE(HasFatalFailure());
  // A connection that rests stays open and the switch idles meanwhile.
  guest->Spawn({"python3", "-c",
                "import socket\n"
                "l = socket.create_server(('0.0.0.0', 3000))\n"
                "c, _ = l.accept()\n"
                "while (b := c.recv(100)):\n"
                "    c.sendall(b'echo:' + b)\n"});
  auto open = DialGuestListener(3000);
  ASSERT_TRUE(open) << open.error().Message();
  auto echo = [&](const std::string& text) -> std::string {
    if (auto w = (*open)->Write(text); !w) return w.error().Message();
    char buf[100];
    auto n = (*open)->Read(buf, sizeof buf);
    return n ? std::string(buf, *n) : n.error().Message();
  };
  EXPECT_EQ(echo("one"), "echo:one");
  double load = SwitchLoadOver(3s);
  std::printf("switch load with a connection resting: %.1f %% of a core\n", 100 * load);
  EXPECT_LT(load, kIdleLoad);
  EXPECT_EQ(echo("two"), "echo:two") << "the connection did not outlast its rest";

  // Half-closed by the host: the guest reads to the end, then answers.
  guest->Spawn({"python3", "-c",
                "import socket\n"
                "l = socket.create_server(('0.0.0.0', 3001))\n"
                "c, _ = l.accept()\n"
                "got = b''\n"
                "while (b := c.recv(65536)):\n"
                "    got += b\n"
                "c.sendall(b'after the end: ' + str(len(got)).encode() + b' ' + b'x' * (1 << 20))\n"
                "c.close()\n"});
  auto half = DialGuestListener(3001);
  ASSERT_TRUE(half) << half.error().Message();
  std::string request(300000, 'r');
  ASSERT_TRUE((*half)->Write(request));
  ASSERT_FALSE((*half)->CloseWrite());
  std::string answer;
  char buf[65536];
  while (true) {
    auto n = (*half)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  EXPECT_EQ(answer.substr(0, 22), "after the end: 300000 ");
  EXPECT_EQ(answer.size(), 22u + (1u << 20));

  // Half-closed by the guest, through the host alias: the host's server
  // reads to the end, then answers.
  HostSocket server(SOCK_STREAM);
  ASSERT_NE(server.port, 0);
  std::thread serve([&] {
    if (!server.Ready(30000)) return;
    int c = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    size_t total = 0;
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) total += size_t(n);
    std::string reply = "host read " + std::to_string(total) + " " + std::string(1 << 20, 'h');
    for (size_t at = 0; at < reply.size();) {
      ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::close(c);
  });
  auto client = guest->Run({"python3", "-c",
                            "import socket, sys\n"
                            "c = socket.create_connection(('10.20.4.4', int(sys.argv[1])), timeout=20)\n"
                            "c.sendall(b'g' * 200000)\n"
                            "c.shutdown(socket.SHUT_WR)\n"
                            "got = b''\n"
                            "while (b := c.recv(65536)):\n"
                            "    got += b\n"
                            "print(got[:16].decode(), len(got))\n",
                            std::to_string(server.port)});
  serve.join();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(*client, "host read 200000 " + std::to_string(17 + (1 << 20)) + "\n");
}

TEST_F(UsernetGuest, NothingReachesTheHostsLoopbackButThroughTheHostAlias) {
  AddressGuest();
  ASSERT_FALSE(HasFatalFailure());
  // A guest that routes the loopback out to the gateway, as a privileged
  // container with the guest's network can, and reaches other addresses of
  // the subnet there too.
  for (std::string cmd : {"sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.eth0.route_localnet=1",
                          "ip route del local 127.0.0.0/8 table local", "ip route del local 127.0.0.1 table local",
                          "ip route add 127.0.0.0/8 via 10.20.4.254 dev eth0",
                          "ip route add 10.20.4.100/32 via 10.20.4.254 dev eth0"}) {
    auto r = guest->Run({"sh", "-c", cmd});
    ASSERT_TRUE(r) << r.error().Message();
  }
  HostSocket tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  ASSERT_NE(tcp.port, 0);
  ASSERT_NE(udp.port, 0);
  // The forbidden ways first (a v4-mapped address is IPv4 on the wire),
  // then the host alias: the switch takes the guest's frames in order, so
  // once the alias's connection and datagram are here, whatever the others
  // would have brought is here too.
  auto sent = guest->Run({"python3", "-c",
                          "import socket, sys\n"
                          "tp, up = int(sys.argv[1]), int(sys.argv[2])\n"
                          "for dst in sys.argv[3:]:\n"
                          "    try:\n"
                          "        c = socket.create_connection((dst, tp), timeout=2)\n"
                          "        c.sendall(b'tcp-to-' + dst.encode())\n"
                          "        c.close()\n"
                          "        t = 'connected'\n"
                          "    except OSError as e:\n"
                          "        t = type(e).__name__\n"
                          "    u = socket.socket(socket.AF_INET6 if ':' in dst else socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "    u.sendto(b'udp-to-' + dst.encode(), (dst, up))\n"
                          "    print(dst, t)\n",
                          std::to_string(tcp.port), std::to_string(udp.port), "127.0.0.1", "127.0.0.2", "::ffff:127.0.0.1",
                          "10.20.4.100", "10.20.4.4"},
                         60);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent,
            "127.0.0.1 TimeoutError\n127.0.0.2 TimeoutError\n::ffff:127.0.0.1 TimeoutError\n10.20.4.100 TimeoutError\n"
            "10.20.4.4 connected\n");
  EXPECT_EQ(tcp.Next(10000), "tcp-to-10.20.4.4") << "the first connection the host's loopback got";
  EXPECT_EQ(udp.Next(10000), "udp-to-10.20.4.4") << "the first datagram the host's loopback got";
  EXPECT_EQ(tcp.Next(0), "");
  EXPECT_EQ(udp.Next(0), "");
}

}  // namespace
}  // namespace agent::vm::usernet
