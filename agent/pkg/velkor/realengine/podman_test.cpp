// The agent's proxy pieces in front of podman's engine service, driven by
// the docker CLI and python3-docker as users drive the endpoint: published
// ports forwarded to 127.0.0.1 and released when their container ends (also
// through a real SSH worker, as on the cloud runtime), and
// a client that negotiates its API version while no worker is held.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/conservation.h"
#include "agent/pkg/velkor/ports.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/strings.h"
#include "base/task.h"
#include "engine/client/client.h"
#include "testing/e2e/podman.h"
#include "testing/sshworker/worker.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace e2e = ::testing::e2e;
using ::testing::support::Eventually;
using ::testing::support::Refused;

constexpr char kDocker[] = "/usr/bin/docker";
constexpr char kPython[] = "/usr/bin/python3";

// The page of the test image served on 80 inside the container.
const std::vector<std::string> kWeb = {e2e::kImage, "httpd", "-f", "-p", "80", "-h", "/www"};

// A GET of / on 127.0.0.1:port: the answer's body, or what went wrong.
std::string Fetch(int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto c = base::net::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  if (!c) return "dial: " + c.error().Message();
  auto unwatch = base::AfterFunc(ctx, [s = *c] { s->Close().Ignore(); });
  std::string got;
  if ((*c)->Write("GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n").ok()) {
    auto all = base::ReadAll(**c);
    got = all ? *all : "read: " + all.error().Message();
  }
  unwatch();
  (*c)->Close().Ignore();
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? got : got.substr(body + 4);
}

// A lease of the test's SSH worker: host keys are pinned per lease.
class WorkerLease : public rvsdk::connection::Lease {
 public:
  explicit WorkerLease(std::string url) : url_(std::move(url)) {}
  std::vector<base::url::URL> Endpoints() const override { return {*base::url::Parse(url_)}; }
  std::string ID() const override { return id_; }

 private:
  std::string url_;
  std::string id_ = "lease-" + base::NewUUIDv4();
};

class PodmanEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::testing::support::TempDir("qv_podman");
    auto p = e2e::Podman::Start(dir_->path());
    if (!p) {
      failed_ = p.error().Message();
      return;
    }
    podman_ = p->release();
  }
  static void TearDownTestSuite() {
    delete podman_;
    podman_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(podman_, nullptr) << failed_;
    std::tie(active_, deactivate_) = base::WithCancel(base::Background());
    auto dialer = tunnel::NewLocalVelkorDialer(podman_->Host());
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    dialer_ = *dialer;
    proxy_ = NewAPIProxy(active_, dialer_, "lease-1", logs::Slog());
  }

  void TearDown() override {
    deactivate_();
    if (ports_) ports_->Stop();
    if (server_) server_->Close().Ignore();
    serving_.Wait();
    (void)podman_->Run({"rm", "--all", "--force", "--time", "0"});
  }

  // Serves handler on a unix socket of the test's own.
  void Serve(HandlerPtr handler) {
    server_ = std::make_unique<base::http::Server>(std::move(handler));
    socket_ = dir_->Path("agent-" + std::to_string(++served_) + ".sock");
    auto l = base::net::ListenUnix(socket_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
  }

  // The docker CLI against host (the agent's socket or the engine's).
  static std::string Docker(const std::string& host, const std::vector<std::string>& args) {
    base::exec::Cmd cmd{.Path = kDocker,
                        .Args = args,
                        .ExtraEnv = {"DOCKER_HOST=" + host, "DOCKER_CONFIG=" + dir_->Path("docker-config")},
                        .TimeLimit = std::chrono::seconds(120),
                        .CombineStderr = true};
    auto [out, err] = cmd.Output(base::Background());
    std::string line;
    for (const auto& a : args) line += " " + a;
    EXPECT_FALSE(err) << "docker" << line << ": " << err.Message() << "\n" << out;
    return std::string(base::TrimSpace(out));
  }
  std::string Agent() const { return "unix://" + socket_; }

  static inline ::testing::support::TempDir* dir_ = nullptr;
  static inline e2e::Podman* podman_ = nullptr;
  static inline std::string failed_;
  static inline int served_ = 0;

  base::Context active_;
  base::CancelFunc deactivate_;
  std::shared_ptr<tunnel::VelkorDialer> dialer_;
  HandlerPtr proxy_;
  std::shared_ptr<PortsManager> ports_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string socket_;
};

// The port forwarding middleware in front of the engine, as a remote
// runtime has it: straight on the engine's socket, or (the cloud runtime's
// way) through the SSH tunnel of a real sshd worker whose engine socket is
// podman's. The engine shares this machine's addresses: it reaches ports
// published on 0.0.0.0 or 127.0.0.2 at 127.0.0.2, and the agent's own
// listeners are on 127.0.0.1 (at the same number where it is free).
class PodmanPortsTest : public PodmanEngineTest {
 protected:
  void SetUp() override {
    PodmanEngineTest::SetUp();
    if (HasFatalFailure()) return;
    base::net::Dialer dial = base::net::DefaultDialer();
    std::vector<engine::client::Opt> opts = {engine::client::WithAPIVersionNegotiation()};
    if (GetParam()) {
      auto kp = tunnel::NewKeyPair();
      ASSERT_TRUE(kp.ok()) << kp.error().Message();
      auto w = ::testing::sshworker::SSHWorker::Start(
          {.authorized_key = kp->PublicKey.AuthorizedKey(), .engine_socket = podman_->Socket()});
      ASSERT_TRUE(w.ok()) << w.error().Message();
      worker_ = std::move(*w);
      auto ssh = tunnel::NewSSHClient(active_, WorkerLease("tcp://" + worker_->Address()),
                                      {tunnel::WithAuth(kp->PrivateKey)});
      ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
      auto t = std::make_shared<tunnel::sshTunnel>(*ssh);
      dialer_ = t;
      proxy_ = NewAPIProxy(active_, dialer_, "lease-1", logs::Slog());
      dial = [t](const base::Context& ctx, const std::string&, const std::string& addr) {
        return t->DialContext(ctx, "tcp", addr);
      };
      opts.push_back(engine::client::WithDialContext(
          [t](const base::Context& ctx, const std::string&, const std::string&) { return t->DialVelkor(ctx); }));
    } else {
      opts.push_back(engine::client::WithHost(podman_->Host()));
    }
    auto cli = engine::client::NewClientWithOpts(opts);
    ASSERT_TRUE(cli.ok()) << cli.error().Message();
    logs_ = std::make_shared<logs::RecordingHandler>();
    ports_ = NewPortsManager(dial, "127.0.0.2", [](int) { return [](base::Error) {}; },
                             PortsOptions{.logger = logs::Slog(logs_)});
    Serve(NewMiddlewareChain({PortForwardingMiddleware(active_, *cli, ports_)})(proxy_));
  }

  // Whether the ports manager mapped a port for the container id.
  bool Mapped(const std::string& id) const {
    for (const auto& r : logs_->Records()) {
      if (r.message != "Mapping container port...") continue;
      for (const auto& a : r.attrs)
        if (a.key == "owner" && a.value.Text() == id.substr(0, 12)) return true;
    }
    return false;
  }

  // The local port that `docker ps` through the agent shows for the
  // container's 80/tcp, with the address; 0 when it shows none.
  int Listed(const std::string& id, std::string* shown) {
    std::istringstream in(Docker(Agent(), {"ps", "--no-trunc", "--format", "{{.ID}} {{.Ports}}"}));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(id, 0) != 0) continue;
      *shown = line.substr(id.size() + 1);
      size_t colon = shown->find(':'), arrow = shown->find("->80/tcp");
      if (shown->rfind("127.0.0.1:", 0) != 0 || arrow == std::string::npos) return 0;
      return std::stoi(shown->substr(colon + 1, arrow - colon - 1));
    }
    *shown = "not listed";
    return 0;
  }

  std::shared_ptr<logs::RecordingHandler> logs_;
  std::unique_ptr<::testing::sshworker::SSHWorker> worker_;
};

TEST_P(PodmanPortsTest, PublishedPortsListOnLocalhostAndCloseWhenTheirContainerIsRemoved) {
  // Another user of the same engine, on every address (podman's list then
  // names none): started straight, seen on the event stream, which is then
  // in place for the removals below. Its port is taken here, so the agent
  // listens on one the system picks.
  std::vector<std::string> theirs_args = {"run", "-d", "-p", std::to_string(::testing::support::FreePort()) + ":80"};
  theirs_args.insert(theirs_args.end(), kWeb.begin(), kWeb.end());
  std::string theirs = Docker(podman_->Host(), theirs_args);
  ASSERT_EQ(theirs.size(), 64u) << theirs;
  ASSERT_TRUE(Eventually([&] { return Mapped(theirs); }, 60s)) << "the sync maps a container started elsewhere";

  std::vector<std::string> mine_args = {"run", "-d", "-p",
                                        "127.0.0.2:" + std::to_string(::testing::support::FreePort()) + ":80"};
  mine_args.insert(mine_args.end(), kWeb.begin(), kWeb.end());
  std::string mine = Docker(Agent(), mine_args);
  ASSERT_EQ(mine.size(), 64u) << mine;

  std::string shown_theirs, shown_mine;
  int local_theirs = Listed(theirs, &shown_theirs);
  int local_mine = Listed(mine, &shown_mine);
  EXPECT_NE(local_theirs, 0) << "docker ps shows " << shown_theirs;
  EXPECT_NE(local_mine, 0) << "docker ps shows " << shown_mine;
  if (local_theirs == 0 || local_mine == 0) return;
  EXPECT_EQ(Fetch(local_mine), e2e::kIndexPage);
  EXPECT_EQ(Fetch(local_theirs), e2e::kIndexPage);

  // Removed through the agent, and straight on the engine.
  EXPECT_EQ(Docker(Agent(), {"rm", "-f", mine}), mine);
  EXPECT_EQ(Docker(podman_->Host(), {"rm", "-f", theirs}), theirs);
  EXPECT_TRUE(Eventually([&] { return Refused(local_mine); }, 60s)) << "127.0.0.1:" << local_mine << " still accepts";
  EXPECT_TRUE(Eventually([&] { return Refused(local_theirs); }, 60s))
      << "127.0.0.1:" << local_theirs << " still accepts";
}

INSTANTIATE_TEST_SUITE_P(Runtimes, PodmanPortsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverAnSSHWorker" : "Straight"; });

// The manager's chain up to the cloud lease actor of a slot: calls marked
// internal get the idle answers until a worker is held; any other call
// obtains it (here: the engine), and from then on every call goes there.
class PodmanIdleTest : public PodmanEngineTest {
 protected:
  void SetUp() override {
    PodmanEngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto obtained = obtained_;
    auto proxy = proxy_;
    auto slot = base::http::MakeHandler([obtained, proxy](base::http::ResponseWriter& w, base::http::Request& r) {
      // A client's version call waits for a worker while no versions are
      // known, as the lease actor's does.
      if (!obtained->load() && lease::IsInternalCall(r.ctx) && !IsVersionCall(r.ctx))
        return lease::manage::idleStateHandler()->ServeHTTP(w, r);
      obtained->store(true);
      proxy->ServeHTTP(w, r);
    });
    Serve(NewMiddlewareChain({lease::NewRoutingContextMiddleware(1), NewLeaseConservationMiddleware()})(slot));
  }

  std::string Python(const std::string& script) {
    base::exec::Cmd cmd{.Path = kPython,
                        .Args = {"-c", script},
                        .ExtraEnv = {"DOCKER_HOST=" + Agent()},
                        .TimeLimit = std::chrono::seconds(120),
                        .CombineStderr = true};
    auto [out, err] = cmd.Output(base::Background());
    EXPECT_FALSE(err) << err.Message() << "\n" << out;
    return out;
  }

  std::shared_ptr<std::atomic<bool>> obtained_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PodmanIdleTest, PythonDockerStartsFromIdleWithTheEnginesVersion) {
  std::string straight = Docker(podman_->Host(), {"version", "--format", "{{.Server.APIVersion}}"});
  ASSERT_FALSE(straight.empty());
  // A run reads the container's followed log stream to its end, after
  // the container was removed.
  std::string data = dir_->Write("bind/greeting", "hi from the bind mount\n");
  std::string folder = data.substr(0, data.rfind('/'));
  std::string got = Python(
      "import docker\n"
      "c = docker.from_env()\n"
      "print(c.api.api_version)\n"
      "print(c.ping())\n"
      "print(c.containers.run('" + std::string(e2e::kImage) + "', 'cat /data/greeting', remove=True, volumes={'" +
      folder + "': {'bind': '/data', 'mode': 'rw'}}).decode(), end='')\n");
  EXPECT_EQ(got, straight + "\nTrue\nhi from the bind mount\n");
  EXPECT_TRUE(obtained_->load());
}

}  // namespace
}  // namespace agent::velkor
