// The user-mode network against a real guest network stack: a network
// namespace whose tap device is pumped to the switch's datagram socket.
#include <net/if.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/vm/network.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/neterror.h"
#include "base/net/peer_owner.h"
#include "base/task.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"
#include "testing/vmnet/dns_server.h"
#include "testing/vmnet/netns_guest.h"

namespace agent::vm {
namespace {

constexpr const char* kVMMAC = "5a:94:ef:e4:0c:01";
constexpr const char* kResolverIP = "127.0.0.2";

// libslirp forwards DNS to the name server of /etc/resolv.conf, on port 53.
// This program gets a mount namespace of its own with a scripted file
// there, and a network namespace of its own, so that the scripted name
// server's fixed port is never taken by another run (or by a resolver of
// the machine). Both must be made before any thread starts, so it happens
// at load time; every test of this program then runs there, with a
// loopback of its own.
base::Error loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Errorf("socket: {}", std::strerror(errno));
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  int e = errno;
  ::close(s);
  if (rc != 0) return base::Errorf("loopback up: {}", std::strerror(e));
  return base::Error();
}

const std::string kResolvConf = [] {
  std::string dir = "/tmp/qv-guestnet-resolv." + std::to_string(getpid());
  std::string file = dir + "/resolv.conf";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(file) << "nameserver " << kResolverIP << "\nsearch corp.test example.test\n";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "private resolver configuration: %s\n", std::strerror(errno));
    return std::string();
  }
  if (auto err = loopbackUp()) {
    std::fprintf(stderr, "private network: %s\n", err.Message().c_str());
    return std::string();
  }
  return file;
}();

std::string Field(const std::string& env, const std::string& key) {
  size_t at = env.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return env.substr(at, env.find('\n', at) - at);
}

TEST(GuestNetworkTest, TheGuestGetsItsLeaseNamesTheHostAndIsReachable) {
  ASSERT_FALSE(kResolvConf.empty()) << "needs root: mount and network namespaces for the resolver configuration";
  auto dns = testing::vmnet::DNSServer::Start(kResolverIP, 53, {{"scripted.test", "10.1.2.3"}});
  ASSERT_TRUE(dns) << dns.error().Message();
  auto guest = testing::vmnet::NetnsGuest::Start(kVMMAC);
  ASSERT_TRUE(guest) << guest.error().Message();
  ASSERT_FALSE(tune((*guest)->GuestEnd()));

  auto p = startGVProxy((*guest)->TakeHostEnd(), kDefaultSubnet, kVMMAC, kResolvConf);
  ASSERT_TRUE(p) << p.error().Message();
  struct Stop {
    GVProxy& p;
    ~Stop() { p.Stop(); }
  } stop{*p};

  // DHCP: the static lease with every option the gateway gives.
  testing::support::TempDir dir("guestnet");
  std::string env = dir.Path("dhcp.env");
  std::string script = dir.Write("udhcpc.sh",
                                 "#!/bin/sh\n"
                                 "case \"$1\" in bound|renew)\n"
                                 "  ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                                 "  ip route add default via \"$router\" dev \"$interface\"\n"
                                 "  { echo; env; } > " + env + "\n"
                                 ";; esac\n",
                                 true);
  auto dhcp = (*guest)->Run({"busybox", "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "10", "-T", "2", "-s", script});
  ASSERT_TRUE(dhcp) << dhcp.error().Message();
  std::ifstream in(env);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Field(got, "ip"), "10.20.4.3");
  EXPECT_EQ(Field(got, "subnet"), "255.255.255.0");
  EXPECT_EQ(Field(got, "router"), "10.20.4.254");
  EXPECT_EQ(Field(got, "dns"), "10.20.4.254");
  EXPECT_EQ(Field(got, "mtu"), "1500");
  EXPECT_EQ(Field(got, "lease"), "3600");
  EXPECT_EQ(Field(got, "search"), "corp.test example.test");

  // DNS on the gateway, over UDP and TCP, answered through the host's resolver.
  auto udp = (*guest)->Run({"busybox", "nslookup", "scripted.test", "10.20.4.254"});
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_NE(udp->find("10.1.2.3"), std::string::npos) << *udp;
  auto tcp = (*guest)->Run({"dig", "+tcp", "+short", "+time=5", "+tries=2", "@10.20.4.254", "scripted.test", "A"});
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_EQ(*tcp, "10.1.2.3\n");
  auto asked = (*dns)->Queries();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "udp:scripted.test"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "tcp:scripted.test"), asked.end());

  // The host alias is the host's loopback, whatever the port: another
  // program's server there answers the guest, a server of this process
  // (the program's own endpoint and servers) refuses it at once, and a
  // port nobody listens on is refused as before.
  const int servicePort = testing::support::FreePort();
  ASSERT_NE(servicePort, 0);
  pid_t service = ::fork();
  if (service == 0) {
    ::execl("/usr/bin/socat", "socat", ("TCP-LISTEN:" + std::to_string(servicePort) + ",bind=127.0.0.1,reuseaddr,fork").c_str(),
            "SYSTEM:echo hello from the host", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(service, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{service};
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {
    auto [cctx, ccancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto c = base::net::DialTCP(cctx, "127.0.0.1:" + std::to_string(servicePort));
    ccancel();
    up = bool(c);
    if (c) (*c)->Close().Ignore();
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "socat never listened";
  auto nc = (*guest)->Run({"busybox", "nc", "-w", "10", "10.20.4.4", std::to_string(servicePort)});
  ASSERT_TRUE(nc) << nc.error().Message();
  EXPECT_EQ(*nc, "hello from the host\n");

  // A server of this process that serves its user alone (it checks its
  // peers, as the endpoint, the web terminal and the sign-in callback do)
  // refuses the guest at once; another listener of this process (a
  // published port's forward) still answers it.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  auto own = std::make_shared<base::http::Server>(base::http::MakeHandler(
      [](base::http::ResponseWriter& w, base::http::Request&) { [[maybe_unused]] auto n = w.Write("the program's own server\n"); }));
  own->SetConnCheck([](const base::net::Stream& st) { return base::net::CheckPeerUser(st); });
  auto serving = base::Go([own, l = *l] { own->Serve(l).Ignore(); });
  auto f = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(f) << f.error().Message();
  std::string forwardPort = (*f)->Address().substr((*f)->Address().rfind(':') + 1);
  auto forward = base::Go([f = *f] {
    auto c = f->Accept(base::Background());
    if (!c) return;
    [[maybe_unused]] auto w = (*c)->Write("a published port\n");
    (*c)->Close().Ignore();
  });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !base::net::IsUserOnlyPort(uint16_t(std::stoi(port))) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::net::IsUserOnlyPort(uint16_t(std::stoi(port)))) << "the checked server never served";
  const int closedPort = testing::support::FreePort();
  for (const std::string& p : {port, std::to_string(closedPort)}) {
    auto refused = (*guest)->Run({"sh", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | busybox nc -w 20 10.20.4.4 " + p + " 2>&1; echo status=$?"}, 15);
    ASSERT_TRUE(refused) << p << ": " << refused.error().Message();
    EXPECT_NE(refused->find("Connection refused"), std::string::npos) << p << ": " << *refused;
    EXPECT_EQ(refused->find("own server"), std::string::npos) << p << ": " << *refused;
  }
  auto published = (*guest)->Run({"busybox", "nc", "-w", "10", "10.20.4.4", forwardPort}, 15);
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(*published, "a published port\n");
  own->Close().Ignore();
  serving.Wait();
  EXPECT_FALSE(base::net::IsUserOnlyPort(uint16_t(std::stoi(port)))) << "the port stayed marked after the server ended";
  (*f)->Close().Ignore();

  // Such a server's listener is refused from before it listens, so no
  // connection of the guest's waits in its queue for the server to start.
  {
    auto early = base::net::ListenTCP("127.0.0.1:0", {.user_only = true});
    ASSERT_TRUE(early) << early.error().Message();
    std::string earlyPort = (*early)->Address().substr((*early)->Address().rfind(':') + 1);
    auto queued = (*guest)->Run(
        {"sh", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | busybox nc -w 5 10.20.4.4 " + earlyPort + " 2>&1; echo status=$?"}, 15);
    ASSERT_TRUE(queued) << queued.error().Message();
    EXPECT_NE(queued->find("Connection refused"), std::string::npos) << *queued;
    (*early)->Close().Ignore();
    EXPECT_FALSE(base::net::IsUserOnlyPort(uint16_t(std::stoi(earlyPort)))) << "the port stayed marked after its listener closed";
  }

  // The gateway's own address serves DNS only: nothing else of the host's
  // loopback is reachable through it.
  auto blocked = (*guest)->Run({"busybox", "nc", "-w", "3", "10.20.4.254", port}, 10);
  EXPECT_FALSE(blocked && blocked->find("hello") != std::string::npos);

  // A dial waits for the guest's answer: a port nobody listens on is
  // refused at once, an address nobody answers for ends with the dial's
  // context, and neither hands over a connection that is already dead.
  {
    auto [dctx, dcancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto refused = p->Dialer->DialContext(dctx, "tcp", "10.20.4.3:2222");
    dcancel();
    ASSERT_FALSE(refused) << "a connection to a closed port";
    EXPECT_EQ(base::net::ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().Message();
    auto [nctx, ncancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
    auto unanswered = p->Dialer->DialContext(nctx, "tcp", "10.20.4.9:22");
    ncancel();
    ASSERT_FALSE(unanswered) << "a connection to an address nobody holds";
    EXPECT_TRUE(base::Is(unanswered.error(), base::ErrDeadlineExceeded())) << unanswered.error().Message();
  }

  // The host dials the guest's port 22: refused until the listener is up,
  // then the connection carries the guest's first bytes.
  (*guest)->Spawn({"sh", "-c", "echo SSH-2.0-guest | busybox nc -l -p 22"});
  std::string banner;
  base::Error last;
  for (int i = 0; i < 100 && banner.empty(); i++) {
    auto [dctx, dcancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto c = p->Dialer->DialContext(dctx, "tcp", "10.20.4.3:22");
    dcancel();
    if (!c) {
      last = c.error();
      EXPECT_EQ(base::net::ErrnoOf(c.error()), ECONNREFUSED) << c.error().Message();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char buf[64];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    banner.assign(buf, *n);
    (*c)->Close().Ignore();
  }
  EXPECT_EQ(banner, "SSH-2.0-guest\n") << last.Message();

  // The host side of that dial listens only where this user can enter.
  std::ifstream unix("/proc/net/unix");
  std::string line, socketPath;
  while (std::getline(unix, line)) {
    size_t at = line.find("/qv-usernet.");
    if (at != std::string::npos && line.find("10.20.4.3-22.sock") != std::string::npos)
      socketPath = line.substr(line.rfind(' ', at) + 1);
  }
  ASSERT_FALSE(socketPath.empty());
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.substr(0, socketPath.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace agent::vm
