// A network cut between the built program and its cloud worker: the path
// drops every packet (the worker's machine gone, a Wi-Fi hand-over, a VPN
// that drops). The program runs in a network of its own, so that the rule
// that drops its packets meets no other program's: its loopback carries
// the program's connections, each port of the stand-in cloud and the
// worker's SSH relay bridged to this machine's loopback through a unix
// socket. Clients reach the program inside that network.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/e2e/worker_host.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kIptables[] = "/usr/sbin/iptables";
constexpr char kCurl[] = "/usr/bin/curl";

bool Eventually(const std::function<bool()>& pred, base::Duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (pred()) return true;
  return pred();
}

// The port of a "scheme://127.0.0.1:PORT..." URL, or 0.
int PortOf(const std::string& url) {
  size_t host = url.find("://");
  if (host == std::string::npos) return 0;
  host += 3;
  size_t colon = url.find(':', host);
  if (colon == std::string::npos) return 0;
  const std::string name = url.substr(host, colon - host);
  if (name != "127.0.0.1" && name != "localhost") return 0;
  return std::atoi(url.c_str() + colon + 1);
}

// A network namespace with its loopback up, in which each given port of
// this machine's loopback is reachable at the same port.
class ProgramNetwork {
 public:
  static base::Result<std::unique_ptr<ProgramNetwork>> Start(const std::string& dir, const std::set<int>& ports) {
    for (const char* p : {kUnshare, kNsenter, kSocat, kIptables})
      if (::access(p, X_OK) != 0) return base::Errorf("{} is missing: run scripts/install-deps.sh", p);
    std::unique_ptr<ProgramNetwork> n(new ProgramNetwork());
    n->dir_ = dir + "/program-net";
    std::filesystem::create_directories(n->dir_);
    const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto holder = Child::Spawn({kUnshare, "--net", "/bin/sh", "-c",
                                "set -e; ip link set lo up; echo program-net-ready; exec sleep infinity"},
                               env, n->dir_ + "/holder.log");
    if (!holder) return holder.error();
    n->holder_ = std::move(*holder);
    if (!Eventually([&] { return base::fs::ReadFile(n->dir_ + "/holder.log").value_or("").find("ready") != std::string::npos; },
                    30s))
      return base::Errorf("the program's network did not come up: {}", base::fs::ReadFile(n->dir_ + "/holder.log").value_or(""));
    const std::string pid = std::to_string(n->holder_->pid());
    for (int port : ports) {
      const std::string p = std::to_string(port);
      const std::string sock = n->dir_ + "/" + p + ".sock";
      auto out = Child::Spawn({kSocat, "UNIX-LISTEN:" + sock + ",fork,unlink-early,mode=600", "TCP:127.0.0.1:" + p},
                              env, n->dir_ + "/out-" + p + ".log");
      if (!out) return out.error();
      n->bridges_.push_back(std::move(*out));
      auto in = Child::Spawn({kNsenter, "-t", pid, "-n", "--", kSocat,
                              "TCP-LISTEN:" + p + ",bind=127.0.0.1,fork,reuseaddr", "UNIX-CONNECT:" + sock},
                             env, n->dir_ + "/in-" + p + ".log");
      if (!in) return in.error();
      n->bridges_.push_back(std::move(*in));
      const bool up = Eventually(
          [&] {
            return ::access(sock.c_str(), F_OK) == 0 &&
                   e2e::Run({.Path = kNsenter,
                             .Args = {"-t", pid, "-n", "--", kSocat, "-u", "OPEN:/dev/null", "TCP:127.0.0.1:" + p},
                             .TimeLimit = 10s})
                           .code == 0;
          },
          30s);
      if (!up) return base::Errorf("the bridge of port {} did not come up", p);
    }
    return n;
  }
  ~ProgramNetwork() {
    bridges_.clear();
    if (holder_) holder_->Stop(std::chrono::seconds(0));
  }

  // The argv prefix that runs a command inside this network.
  std::vector<std::string> Enter() const { return {kNsenter, "-t", std::to_string(holder_->pid()), "-n", "--"}; }

  // Drops (or passes again) every TCP packet to or from port.
  base::Error Drop(int port, bool drop) {
    for (const char* side : {"--dport", "--sport"}) {
      std::vector<std::string> args = Enter();
      args.erase(args.begin());
      for (const std::string& a : {std::string(kIptables), std::string("-w"), std::string(drop ? "-I" : "-D"),
                                   std::string("INPUT"), std::string("-p"), std::string("tcp"), std::string(side),
                                   std::to_string(port), std::string("-j"), std::string("DROP")})
        args.push_back(a);
      Out o = e2e::Run({.Path = kNsenter, .Args = args, .TimeLimit = 30s, .CombineStderr = true});
      if (o.code != 0) return base::Errorf("iptables {}: {}", side, o.text);
    }
    return base::Error();
  }

 private:
  ProgramNetwork() = default;
  std::string dir_;
  std::unique_ptr<Child> holder_;
  std::vector<std::unique_ptr<Child>> bridges_;
};

class CloudCut : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kDocker, kCurl})
      ASSERT_EQ(::access(p, X_OK), 0) << p << " is missing: run scripts/install-deps.sh";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    ASSERT_NO_FATAL_FAILURE(StartWorker(dir.path(), *peers->leases, worker));
    relay_port = PortOf(worker->Endpoint());
    std::set<int> ports{relay_port, PortOf(peers->leases->URL())};
    for (const std::string& u : {peers->settings.auth_url, peers->settings.web_url, peers->settings.api_url,
                                 peers->settings.hub_url})
      if (int p = PortOf(u)) ports.insert(p);
    ports.erase(0);
    auto n = ProgramNetwork::Start(dir.path(), ports);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    net = std::move(*n);
    program->SetLauncher(net->Enter());
    program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
    ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-e2e", "svc|e2e")));
    // The endpoint is the program network's: its clients run there.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string host =
              Property(base::fs::ReadFile(program->Home() + "/.quorvane.properties").value_or(""), "qx.host");
          if (host.rfind("tcp://127.0.0.1:", 0) != 0 || host.substr(host.size() - 2) == ":0") return false;
          through = host;
          return true;
        },
        60s))
        << program->Output();
    url = "http://" + through.substr(through.find("://") + 3);
  }

  void TearDown() override {
    if (program && program->Pid() > 0) {
      auto err = program->Quit();
      EXPECT_FALSE(err) << err.Message();
    }
    program.reset();
    net.reset();
    worker.reset();
  }

  size_t Terminated(const std::string& lease) const {
    return peers->leases->Terminations(lease);
  }
  // Obtains that named no previous lease: each gives a fresh worker.
  size_t FreshLeases() const {
    return peers->leases->FreshObtains("z0");
  }
  // A client run inside the program's network.
  Out Client(const std::string& path, std::vector<std::string> args, base::Duration limit = 120s) {
    std::vector<std::string> all = net->Enter();
    all.erase(all.begin());
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    return e2e::Run({.Path = kNsenter, .Args = all,
                     .ExtraEnv = {"PATH=/usr/bin:/bin", "HOME=" + dir.Path("client-home"),
                                  "DOCKER_CONFIG=" + dir.Path("docker-config"), "DOCKER_CONTEXT=", "NO_COLOR=1",
                                  "DOCKER_HOST=" + through},
                     .TimeLimit = limit, .CombineStderr = true});
  }
  Out Docker(std::vector<std::string> args) { return Client(kDocker, std::move(args)); }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<WorkerHost> worker;
  std::unique_ptr<ProgramNetwork> net;
  std::unique_ptr<Program> program;
  int relay_port = 0;
  std::string through, url;
};

// The path to the worker drops every packet while the program holds the
// worker: a call is answered within 15 s (a 503 that says the worker cannot
// be reached), the worker's lease is not ended, and once the path carries
// packets again the same worker serves.
TEST_F(CloudCut, APathThatDropsEveryPacketIsAnsweredWithinTheBoundAndKeepsTheLease) {
  Out first;
  ASSERT_TRUE(Eventually([&] { return (first = Docker({"ps"})).code == 0; }, 90s)) << first.text << program->Output();
  ASSERT_FALSE(net->Drop(relay_port, true));
  const auto start = Clock::now();
  Out call = Client(kCurl, {"-sS", "--max-time", "90", "-w", "\n%{http_code}", url + "/v1.41/containers/json"});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const auto ps_start = Clock::now();
  Out ps = Docker({"ps"});
  const double ps_took = std::chrono::duration<double>(Clock::now() - ps_start).count();
  ASSERT_FALSE(net->Drop(relay_port, false));
  std::printf("CUT packets dropped: GET /containers/json answered after %.2f s: %s\n", took, call.text.c_str());
  std::printf("CUT packets dropped: docker ps after it answered after %.2f s (code %d): %s\n", ps_took, ps.code,
              ps.text.c_str());
  EXPECT_LT(took, 15.0) << call.text << program->Output();
  EXPECT_NE(call.text.find("cannot be reached"), std::string::npos) << call.text;
  EXPECT_EQ(call.text.substr(call.text.size() - 3), "503") << call.text;
  EXPECT_EQ(Terminated("lease-1"), 0u) << "the cut worker's lease was ended";
  Out back;
  EXPECT_TRUE(Eventually([&] { return (back = Docker({"ps"})).code == 0; }, 90s)) << back.text << program->Output();
  EXPECT_EQ(Terminated("lease-1"), 0u) << "the cut worker's lease was ended";
  EXPECT_EQ(FreshLeases(), 1u) << "the cut worker was replaced by a fresh one";
}

}  // namespace
}  // namespace testing::e2e
