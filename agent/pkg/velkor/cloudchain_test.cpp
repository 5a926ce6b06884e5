// The cloud runtime's chain (port forwarding, the file-system block, the
// reverse proxy) over the SSH tunnel of a real sshd worker with the
// stand-in engine behind it: a published port reaches the container's
// service on 127.0.0.1, list and inspect name the local port, and the port
// closes once the container dies or the runtime's context ends.
#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"
#include "testing/support/ports.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/fsblock.h"
#include "agent/pkg/velkor/ports.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "agent/pkg/velkor/support_test.h"
#include "testing/engineserver/engine.h"
#include "testing/sshworker/worker.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;

class TestLease : public rvsdk::connection::Lease {
 public:
  explicit TestLease(std::string url) : url_(std::move(url)) {}
  std::vector<base::url::URL> Endpoints() const override { return {*base::url::Parse(url_)}; }
  // Host keys are pinned per lease: each worker is a lease of its own.
  std::string ID() const override { return id_; }

 private:
  std::string url_;
  std::string id_ = "lease-" + base::NewUUIDv4();
};

struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// Reads from s until it holds want (or fails).
std::string ReadUntil(base::net::Stream& s, const std::string& want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) return got + " <" + n.error().Message() + ">";
    got.append(buf, *n);
  }
  return got;
}

using testing::support::Refused;

class CloudChainTest : public testkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto kp = tunnel::NewKeyPair();
    ASSERT_TRUE(kp.ok()) << kp.error().Message();
    auto w = ::testing::sshworker::SSHWorker::Start(
        {.authorized_key = kp->PublicKey.AuthorizedKey(), .engine_socket = engine_srv_->Address()});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    worker_ = std::move(*w);

    std::tie(active_, deactivate_) = base::WithCancel(base::Background());
    auto ssh = tunnel::NewSSHClient(active_, TestLease("tcp://" + worker_->Address()),
                                    {tunnel::WithAuth(kp->PrivateKey), [](tunnel::sshClientOptions& o) {
                                       o.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
                                         c.endpointTimeout = 60s;
                                         c.keepAliveTimeout = 30s;
                                       });
                                     }});
    ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
    tunnel_ = std::make_shared<tunnel::sshTunnel>(*ssh);

    // The lease actor's pieces: an engine client through the tunnel, a
    // ports manager dialing the worker's published ports, the chain.
    auto t = tunnel_;
    auto cli = engine::client::NewClientWithOpts(
        {engine::client::WithDialContext([t](const base::Context& ctx, const std::string&, const std::string&) {
           return t->DialVelkor(ctx);
         }),
         engine::client::WithAPIVersionNegotiation()});
    ASSERT_TRUE(cli.ok()) << cli.error().Message();
    ports_ = NewPortsManager(
        [t](const base::Context& ctx, const std::string&, const std::string& addr) {
          return t->DialContext(ctx, "tcp", addr);
        },
        // The lease actor names "0.0.0.0"; this worker is this machine, whose
        // 127.0.0.1 the forwards themselves listen on.
        es::kPublishIP, [this](int port) {
          ++activity_;
          return [](base::Error) {};
        });
    logs_ = std::make_shared<logs::RecordingHandler>();
    auto chain = NewMiddlewareChain({PortForwardingMiddleware(active_, *cli, ports_),
                                     BlockFileSystemAccessMiddleware(logs::Slog(logs_))});
    server_ = std::make_unique<base::http::Server>(
        chain(NewAPIProxy(active_, tunnel_, "lease-cloud", logs::Slog(logs_))));
    // A container that dies before the sync follows events would keep its port.
    ASSERT_TRUE(testkit::WaitForPortSync(*engine_srv_));
    auto l = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr_ = (*l)->Address();
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
  }

  void TearDown() override {
    deactivate_();
    if (ports_) ports_->Stop();
    if (server_) server_->Close().Ignore();
    serving_.Wait();
  }

  Answer Call(const std::string& method, const std::string& target, std::string body = "") {
    auto req = base::http::NewRequest(base::Background(), method, "http://" + addr_ + target,
                                      body.empty() ? nullptr : base::http::StringBody(std::move(body)));
    if (!req) return {0, req.error().Message()};
    (*req)->header.Set("Content-Type", "application/json");
    auto resp = client_.Do(*req);
    if (!resp) return {0, resp.error().Message()};
    auto all = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return {(*resp)->status, all ? *all : "", (*resp)->header};
  }

  // Creates and starts a container publishing 80/tcp on a free worker port
  // and 53/udp; returns its id and the worker port.
  std::pair<std::string, int> StartWeb(const std::string& name, bool take_local = false) {
    auto probe = base::net::ListenTCP("0.0.0.0:0");
    std::string a = (*probe)->Address();
    int port = std::stoi(a.substr(a.rfind(':') + 1));
    (*probe)->Close().Ignore();
    if (take_local) taken_ = *base::net::ListenTCP("127.0.0.1:" + std::to_string(port));
    auto created = Call("POST", "/v1.44/containers/create?name=" + name,
                        R"({"Image":"nginx","HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":")" +
                            std::to_string(port) + R"("}],"53/udp":[{"HostPort":"5353"}]}}})");
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id;
    if (auto pos = created.body.find("\"Id\":\""); pos != std::string::npos) id = created.body.substr(pos + 6, 64);
    auto started = Call("POST", "/v1.44/containers/" + name + "/start");
    EXPECT_EQ(started.status, 204) << started.body;
    return {id, port};
  }

  base::net::ListenerPtr taken_;
  std::unique_ptr<::testing::sshworker::SSHWorker> worker_;
  base::Context active_;
  base::CancelFunc deactivate_;
  std::shared_ptr<tunnel::sshTunnel> tunnel_;
  std::shared_ptr<PortsManager> ports_;
  std::atomic<int> activity_{0};
  std::shared_ptr<logs::RecordingHandler> logs_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string addr_;
  base::http::Client client_;
};

TEST_F(CloudChainTest, APublishedPortReachesTheServiceAndClosesWhenTheContainerDies) {
  // The published port is taken on this machine's 127.0.0.1, so the
  // forward listens on a port the system picked; list and inspect name it.
  auto [id, worker_port] = StartWeb("web", /*take_local=*/true);
  ASSERT_EQ(id.size(), 64u);

  auto list = Call("GET", "/v1.44/containers/json");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header.Get("X-Qxc-Lease-Id"), "lease-cloud");
  std::vector<engine::api::types::container::Summary> summaries;
  ASSERT_FALSE(base::json::Unmarshal(list.body, &summaries)) << list.body;
  ASSERT_EQ(summaries.size(), 1u);
  int local = 0;
  int tcp_entries = 0;
  for (const auto& p : summaries[0].Ports.value()) {
    if (p.Type == "tcp") {
      ++tcp_entries;
      EXPECT_NE(p.PublicPort, worker_port);
      local = p.PublicPort;
      EXPECT_EQ(p.IP, "127.0.0.1") << "the address the agent listens on";
    } else {
      EXPECT_EQ(p.PublicPort, 5353) << "UDP stays as the engine reports it";
    }
  }
  // The engine's IPv4 and IPv6 entries are one listener here.
  EXPECT_EQ(tcp_entries, 1) << list.body;
  ASSERT_GT(local, 0);
  // Members the proxy does not own stay as the engine wrote them.
  EXPECT_NE(list.body.find(R"("Unknown":{"kept":1152921504606846976})"), std::string::npos) << list.body;

  auto inspect = Call("GET", "/v1.44/containers/web/json");
  ASSERT_EQ(inspect.status, 200) << inspect.body;
  EXPECT_NE(inspect.body.find(R"("80/tcp":[{"HostIp":"0.0.0.0","HostPort":")" + std::to_string(local) + "\""),
            std::string::npos)
      << inspect.body;
  EXPECT_NE(inspect.body.find(R"("53/udp":[{"HostIp":"0.0.0.0","HostPort":"5353"})"), std::string::npos)
      << inspect.body;
  // The host configuration keeps the port asked for.
  EXPECT_NE(inspect.body.find(R"("PortBindings":{"53/udp":[{"HostIp":"","HostPort":"5353"}],"80/tcp":[{"HostIp":"","HostPort":")" +
                              std::to_string(worker_port) + "\""),
            std::string::npos)
      << inspect.body;
  EXPECT_NE(inspect.body.find(R"("Unknown":{"kept":1152921504606846976})"), std::string::npos) << inspect.body;

  // A connection to 127.0.0.1 on the local port reaches the service.
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(local));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(ReadUntil(**c, "\n"), "hello from web\n");
  ASSERT_FALSE((*c)->Write(std::string_view("ping\n")).error());
  EXPECT_EQ(ReadUntil(**c, "ping\n"), "ping\n");
  (*c)->Close().Ignore();
  EXPECT_GE(activity_.load(), 1);

  // The container dies: the forward's port closes.
  auto stopped = Call("POST", "/v1.44/containers/" + id + "/stop");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_TRUE(testing::support::RefusedWithin(local)) << "port " << local << " still open after the container died";
}

TEST_F(CloudChainTest, AnAttachOverTheTunnelRelaysWithHalfClose) {
  std::string id = engine_->AddContainer({.name = "sh", .image = "alpine", .state = "running"});
  auto c = base::net::DialTCP(base::Background(), addr_);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Write(std::string_view("POST /v1.44/containers/sh/attach?stream=1&stdin=1 HTTP/1.1\r\n"
                                            "Host: agent\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
                                            "Content-Length: 0\r\n\r\n"))
                   .error());
  std::string head = ReadUntil(**c, "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nX-Qxc-Lease-Id: lease-cloud\r\n"), std::string::npos) << head;
  std::string after = head.substr(head.find("\r\n\r\n") + 4);
  ASSERT_FALSE((*c)->Write(std::string_view("echo me")).error());
  ASSERT_FALSE((*c)->CloseWrite());
  auto rest = base::ReadAll(**c);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(after + *rest, "echo mebye");
  (*c)->Close().Ignore();
}

TEST_F(CloudChainTest, WhenTheRuntimeDeactivatesNoForwardedPortStays) {
  auto [id, worker_port] = StartWeb("db");
  auto list = Call("GET", "/containers/json");
  EXPECT_NE(list.body.find(R"("PublicPort":)" + std::to_string(worker_port)), std::string::npos)
      << "a free port is forwarded on the same number: " << list.body;
  std::vector<engine::api::types::container::Summary> summaries;
  ASSERT_FALSE(base::json::Unmarshal(list.body, &summaries)) << list.body;
  int local = 0;
  for (const auto& p : summaries.at(0).Ports.value())
    if (p.Type == "tcp") local = p.PublicPort;
  ASSERT_GT(local, 0);
  EXPECT_FALSE(Refused(local));
  deactivate_();
  EXPECT_TRUE(testing::support::RefusedWithin(local));
}

}  // namespace
}  // namespace agent::velkor
