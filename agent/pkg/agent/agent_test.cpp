// The agent against real peers on loopback: the stand-in cloud for its token
// check, telemetry and zone list, and the stand-in engine behind the local
// runtime, over TCP and over a unix socket.
#include "agent/pkg/agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/pkg/lease/manage/local_lease.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/ports.h"
#include "base/http/client.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"

namespace agent::agent {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;
namespace manage = lease::manage;

struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// Threads of this process now.
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

bool Eventually(const std::function<bool()>& cond, base::Duration limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engineSrv = std::move(*s);
    engine = es::Engine::Install(*engineSrv);
    auto c = config::NewWithOpts({config::WithFolders(dir.Path("home"), dir.Path("config"))});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cfg = *c;
    cfg->Override(peers->Overrides());
    store = state::NewStore({state::WithEphemeralStorage()});
    auto k = tunnel::NewKeyPair();
    ASSERT_TRUE(k.ok());
    keys = *k;
  }

  void TearDown() override {
    if (agent) {
      agent->Stop();
      // The owner takes the one result.
      base::Select(base::OnRecv(result), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    }
  }

  // Builds and starts the agent; its result goes to `result`.
  void StartAgent(std::string address, oauth2::TokenSourcePtr source, std::vector<manage::Option> mopts = {}) {
    auto seen = actions;
    auto smu = actionsMu;
    keeper::Subscription<broker::EngineState> recording = [seen, smu](const keeper::Action& a,
                                                                     const broker::EngineStatePtr&,
                                                                     const broker::EngineStatePtr&) {
      std::lock_guard lk(*smu);
      if (a) seen->push_back(a);
    };
    std::vector<Option> opts{WithConfig(cfg), WithStore(store), WithTokenSource(std::move(source)), WithKeys(keys),
                             WithLogger(logs::Slog(rec)), WithAddress(std::move(address)),
                             WithStateDir(dir.Path("state")), WithManagerOptions(std::move(mopts)),
                             WithSubscriptions({recording})};
    if (offline) opts.push_back(WithOfflineAllowed());
    agent = New(opts);
    auto a = agent->Start();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    url = *a;
    base::Go([a = agent, r = result] {
      auto v = a->Done().Recv();
      r.Send(v ? *v : base::New("done closed without a value")).Ignore();
    });
    if (url.rfind("unix://", 0) == 0) {
      std::string path = url.substr(7);
      base::http::TransportOptions o;
      o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
        return base::net::DialUnix(ctx, path);
      };
      client = base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
      base_ = "http://localhost";
    } else {
      client = base::http::Client(std::make_shared<base::http::Transport>(base::http::TransportOptions{}));
      base_ = "http://" + url.substr(6);
    }
  }

  bool WaitReady() {
    bool ready = false;
    base::Select(base::OnRecv(agent->Ready(), [&](std::optional<base::Unit>) { ready = true; }),
                 base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    return ready;
  }

  Answer Call(const std::string& method, const std::string& target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = base::http::NewRequest(base::Background(), method, base_ + target,
                                      body.empty() ? nullptr : base::http::StringBody(std::move(body)));
    EXPECT_TRUE(req.ok());
    if (!req.ok()) return {};
    for (auto& [k, v] : headers) {
      if (k == "Host") (*req)->host = v;
      else (*req)->header.Set(k, v);
    }
    if ((*req)->body) (*req)->header.Set("Content-Type", "application/json");
    auto resp = client.Do(*req);
    if (!resp.ok()) return {.status = -1, .body = resp.error().Message()};
    Answer a{.status = (*resp)->status, .header = (*resp)->header};
    auto all = base::ReadAll(*(*resp)->body);
    if (all.ok()) a.body = *all;
    (*resp)->body->Close().Ignore();
    return a;
  }

  std::string LocalLeaseID() const { return manage::LocalLeaseID("default", store->InstallationID()); }

  // Switches to the stand-in engine and waits until calls reach it.
  void SwitchToLocal() {
    agent->SwitchTo("local", "default", engineSrv->Host());
    ASSERT_TRUE(Eventually([&] {
      return Call("GET", "/containers/json").header.Get(velkor::kLeaseIDHeader) == LocalLeaseID();
    }));
  }

  ::testing::support::TempDir dir{"agent_test"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<es::Server> engineSrv;
  std::shared_ptr<es::Engine> engine;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<state::Store> store;
  tunnel::KeyPair keys;
  std::shared_ptr<logs::RecordingHandler> rec = std::make_shared<logs::RecordingHandler>();
  std::shared_ptr<Agent> agent;
  base::Chan<base::Error> result = base::MakeChan<base::Error>(1);
  std::string url, base_;
  bool offline = false;
  std::shared_ptr<std::vector<keeper::Action>> actions = std::make_shared<std::vector<keeper::Action>>();
  std::shared_ptr<std::mutex> actionsMu = std::make_shared<std::mutex>();
  template <typename A>
  std::vector<A> Actions() {
    std::lock_guard lk(*actionsMu);
    std::vector<A> out;
    for (const auto& a : *actions)
      if (auto* p = a.As<A>()) out.push_back(*p);
    return out;
  }
  base::http::Client client{std::make_shared<base::http::Transport>(base::http::TransportOptions{})};
};

class AgentEndToEnd : public AgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AgentEndToEnd, LocalRuntimeServesTheEngineBehindTheWholeChain) {
  const bool unix_socket = GetParam();
  ::setenv("QXC_PROJECT_KEY", "agent-e2e", 1);
  std::string sock = dir.Path("run/sub/agent.sock");
  StartAgent(unix_socket ? "unix://" + sock : "tcp://localhost:0", peers->Source(peers->ServiceToken("rt-1", "svc|1")));
  ASSERT_TRUE(WaitReady());
  if (unix_socket) {
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.Path("run/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  } else {
    EXPECT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
  }
  std::string id = engine->AddContainer({.name = "web", .image = "nginx", .state = "running"});
  SwitchToLocal();

  auto list = Call("GET", "/containers/json");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(id), std::string::npos) << list.body;
  EXPECT_EQ(list.header.Get(velkor::kLeaseIDHeader), "l-local-default-" + store->InstallationID());

  // A create with a published port reaches the engine with the labels.
  auto created = Call("POST", "/containers/create?name=pub",
                      R"({"Image":"nginx","Labels":{"app":"web"},"HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":""}]}}})");
  EXPECT_EQ(created.status, 201) << created.body;
  bool found = false;
  for (const auto& c : engine->Containers()) {
    if (c.name != "pub") continue;
    found = true;
    auto key = c.labels.find("cloud.quorvane.qxc.project.key");
    EXPECT_TRUE(key != c.labels.end() && key->second == "agent-e2e") << c.create_body;
    EXPECT_EQ(c.port_bindings.count("80/tcp"), 1u);
  }
  EXPECT_TRUE(found);

  // The switch reached the keeper with the runtime's name and host.
  auto changed = Actions<broker::RuntimeChangedAction>();
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().Type, "local");
  EXPECT_EQ(changed.back().Runtime.Name, "default");
  EXPECT_EQ(changed.back().Runtime.Host, engineSrv->Host());
  EXPECT_FALSE(Actions<manage::EngineStartedAction>().empty());

  // The terminate action, any method; behind a slot prefix it is an
  // engine call like any other.
  for (const char* m : {"GET", "POST", "DELETE"}) {
    auto t = Call(m, "/action/terminate");
    EXPECT_EQ(t.status, 200) << m;
    EXPECT_EQ(t.body, "") << m;
  }
  EXPECT_TRUE(engineSrv->RequestsTo("/action/terminate").empty());
  EXPECT_EQ(Call("POST", "/0/action/terminate").status, 404);
  EXPECT_EQ(engineSrv->RequestsTo("/action/terminate").size(), 1u);

  // Web pages are refused before anything reaches the engine.
  size_t before = engineSrv->RequestsTo("/containers/json").size();
  auto origin = Call("GET", "/containers/json", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(origin.body.empty());
  if (!unix_socket) {
    auto host = Call("GET", "/containers/json", "", {{"Host", "evil.example"}});
    EXPECT_EQ(host.status, 403);
    auto loop = Call("GET", "/containers/json", "", {{"Host", "localhost:2375"}});
    EXPECT_EQ(loop.status, 200);
    ++before;
  }
  EXPECT_EQ(engineSrv->RequestsTo("/containers/json").size(), before);

  EXPECT_FALSE(agent->TriggerLease(base::Background()));

  agent->Stop();
  auto r = result.Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r) << r->Message();
  EXPECT_FALSE(agent->Done().Recv().has_value());  // closed after the one value
  agent->Stop();  // a second stop changes nothing
  agent.reset();
  ::unsetenv("QXC_PROJECT_KEY");
}

INSTANTIATE_TEST_SUITE_P(Transports, AgentEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

TEST(AgentListen, AddressesAndTheirFailures) {
  ::testing::support::TempDir dir("agent_listen");
  auto tcp = listen("tcp://localhost:0");
  ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
  EXPECT_EQ(tcp->second.rfind("tcp://127.0.0.1:", 0), 0u) << tcp->second;
  EXPECT_NE(tcp->second, "tcp://127.0.0.1:0");

  // A stale socket file is replaced.
  std::string stale = dir.Write("old.sock", "left over");
  auto unix_l = listen("unix://" + stale);
  ASSERT_TRUE(unix_l.ok()) << unix_l.error().Message();
  EXPECT_EQ(unix_l->second, "unix://" + stale);

  struct Case {
    std::string address, error;
  } cases[] = {
      {"npipe:////./pipe/qv", "named pipes are not supported on this platform"},
      {"ftp://localhost:21", "unsupported protocol: ftp"},
  };
  for (const auto& c : cases) {
    auto l = listen(c.address);
    ASSERT_FALSE(l.ok()) << c.address;
    EXPECT_EQ(l.error().Message(), c.error);
  }

  // A port in use fails Start with the quoted address.
  std::string taken = tcp->second;
  auto a = New({WithAddress(taken), WithStore(state::NewStore({state::WithEphemeralStorage()})),
                WithStateDir(dir.path()), WithLogger(logs::Slog())});
  auto started = a->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message().rfind("listen \"" + taken + "\": ", 0), 0u) << started.error().Message();
}

TEST(AgentGuard, LoopbackHosts) {
  for (const char* h : {"localhost", "localhost:2375", "api.velkor.localhost", "127.0.0.1", "127.3.4.5:80",
                        "[::1]:2375", "::1", "LOCALHOST."})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"", "evil.example", "localhost.evil.example", "10.0.0.1", "[::2]:80", "0.0.0.0",
                        "127.0.0.1.evil.example"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

TEST_F(AgentTest, NoRuntimeAnswerEndsInTheTimeoutAnswer) {
  StartAgent("tcp://localhost:0", peers->Source(peers->ServiceToken("rt-2", "svc|2")),
             {manage::WithHandlerTimeout(300ms)});
  ASSERT_TRUE(WaitReady());
  // The cloud runtime has no worker: a real call waits out the limit.
  auto a = Call("POST", "/containers/create", R"({"Image":"x"})");
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, "Failed to serve the request due to timeout 300ms\n");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : rec->Records())
      if (r.message == "Failed to get the worker to handle the request") return true;
    return false;
  }));
  // Its own calls are answered as an idle engine meanwhile.
  EXPECT_EQ(Call("GET", "/containers/json").body, "[]\n");
}

TEST_F(AgentTest, RevokedTokenEndsTheRunAndReleasesWaiters) {
  StartAgent("tcp://localhost:0", peers->Source(peers->RevokedToken()));
  // Waiters for readiness return once the run ends before serving.
  auto switched = base::Go([a = agent, host = engineSrv->Host()] { a->SwitchTo("local", "default", host); });
  auto r = result.Recv();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  EXPECT_TRUE(base::Is(*r, ErrIncorrectToken()));
  EXPECT_TRUE(token::IsPermanentAuthorizationError(*r));
  const std::string text = r->Message();
  EXPECT_EQ(text.substr(text.size() - std::string(": incorrect token").size()), ": incorrect token") << text;
  bool returned = false;
  base::Select(base::OnRecv(switched.Done(), [&](std::optional<base::Unit>) { returned = true; }),
               base::OnDone(base::WithTimeout(base::Background(), 20s).first));
  EXPECT_TRUE(returned);
  EXPECT_FALSE(agent->Ready().Closed());
  EXPECT_TRUE(agent->TriggerLease(base::Background()));
  agent.reset();
}

TEST_F(AgentTest, OfflineStartUsesTheStoredProfile) {
  auto source = oauth2::TokenSourceFunc([](const base::Context&) -> base::Result<oauth2::Token> {
    return token::NewTransportError(base::New("dial tcp: connection refused"));
  });
  offline = true;
  StartAgent("tcp://localhost:0", source);
  ASSERT_TRUE(WaitReady());
  bool logged = false;
  for (const auto& r : rec->Records()) logged |= r.message == "Failed to obtain new token. Using cached profile";
  EXPECT_TRUE(logged);
}

TEST_F(AgentTest, NetworkFailureWithoutOfflineEndsTheRun) {
  base::Error cause = token::NewTransportError(base::New("dial tcp: connection refused"));
  StartAgent("tcp://localhost:0", oauth2::TokenSourceFunc([cause](const base::Context&) -> base::Result<oauth2::Token> {
    return cause;
  }));
  auto r = result.Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(base::Is(*r, cause));
  EXPECT_FALSE(base::Is(*r, ErrIncorrectToken()));
  agent.reset();
}

TEST_F(AgentTest, StopDuringTheTokenCheckReturns) {
  auto asked = base::MakeChan<base::Unit>(1);
  auto source = oauth2::TokenSourceFunc([asked](const base::Context& ctx) -> base::Result<oauth2::Token> {
    asked.TrySend(base::Unit{});
    (void)ctx.Done().Recv();  // a sign-in that never answers
    return ctx.Err();
  });
  StartAgent("tcp://localhost:0", source);
  ASSERT_TRUE(asked.Recv().has_value());
  auto switched = base::Go([a = agent] { a->SwitchTo("qxc", "", ""); });
  agent->Stop();
  std::optional<base::Error> r;
  base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { r = e; }),
               base::OnDone(base::WithTimeout(base::Background(), 20s).first));
  ASSERT_TRUE(r.has_value()) << "run did not return after Stop";
  EXPECT_FALSE(*r) << r->Message();
  switched.Wait();
  EXPECT_FALSE(agent->Ready().Closed());
  agent.reset();
}

// A cloud runtime stand-in with the stop step of an active one: while it
// serves, one forwarded port is bound; its stop closes it and reports the
// engine gone.
class activeCloud : public actor::Actor {
 public:
  activeCloud(std::string engineHost, std::shared_ptr<broker::EngineKeeper> keeper,
              std::shared_ptr<std::vector<uint16_t>> ports, std::shared_ptr<std::mutex> mu)
      : host_(std::move(engineHost)), keeper_(std::move(keeper)), ports_(std::move(ports)), mu_(std::move(mu)) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>()) {
      auto [c, cancel] = base::WithCancel(base::Background());
      cancel_ = cancel;
      auto dialer = tunnel::NewLocalVelkorDialer(host_);
      proxy_ = velkor::NewAPIProxy(c, *dialer, "lease-cloud", logs::Slog());
      forwarded_ = velkor::NewPortsManager(base::net::DefaultDialer(), es::kPublishIP, nullptr);
      auto port = forwarded_->ProxyPort(c, "c1", 0);
      if (port.ok()) {
        std::lock_guard lk(*mu_);
        ports_->push_back(*port);
      }
      if (keeper_) keeper_->Submit(manage::EngineStartedAction{.LeaseID = "lease-cloud", .Dialer = *dialer});
    } else if (m.Is<actor::Stopping>()) {
      cancel_();
      forwarded_->Stop();
      if (keeper_) keeper_->Submit(manage::EngineStoppingAction{.LeaseID = "lease-cloud"});
    } else if (m.Is<manage::HandlerRequest>()) {
      ctx.Respond(manage::HandlerReply{proxy_});
    }
  }

 private:
  std::string host_;
  std::shared_ptr<broker::EngineKeeper> keeper_;
  std::shared_ptr<std::vector<uint16_t>> ports_;
  std::shared_ptr<std::mutex> mu_;
  base::CancelFunc cancel_;
  base::http::HandlerPtr proxy_;
  std::shared_ptr<velkor::PortsManager> forwarded_;
};

TEST_F(AgentTest, SwitchesUnderConcurrentRequestsLeaveNothingBehind) {
  auto ports = std::make_shared<std::vector<uint16_t>>();
  auto mu = std::make_shared<std::mutex>();
  std::string host = engineSrv->Host();
  manage::RuntimeFactory cloud = [host, ports, mu](manage::ManagerActor& parent, const std::string&,
                                                   const std::string&) {
    auto keeper = parent.manager.keeper;
    return manage::RuntimeChild{
        actor::Props::FromProducer([=] { return std::make_unique<activeCloud>(host, keeper, ports, mu); }), "leases"};
  };
  StartAgent("tcp://localhost:0", peers->Source(peers->ServiceToken("rt-3", "svc|3")),
             {manage::WithRuntime("qxc", cloud)});
  ASSERT_TRUE(WaitReady());

  auto round = [&] {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    base::WaitGroup wg;
    for (int i = 0; i < 8; ++i) {
      wg.Go([&] {
        while (!stop) {
          auto a = Call("GET", "/containers/json");
          if (a.status == 200) ++answered;
          else ++failed;
        }
      });
    }
    for (const char* to : {"local", "qxc", "local"}) {
      std::this_thread::sleep_for(50ms);
      agent->SwitchTo(to, "default", host);
    }
    SwitchToLocal();
    stop = true;
    wg.Wait();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(failed.load(), 0);
  };
  round();  // warms the task pool and the connection pools
  int threads = Threads();
  size_t tasks = base::RunningTasks();
  agent->SwitchTo("qxc", "", "");
  round();

  // No listener of an earlier cloud runtime stays bound.
  std::vector<uint16_t> bound;
  {
    std::lock_guard lk(*mu);
    bound = *ports;
  }
  ASSERT_GE(bound.size(), 3u);
  for (uint16_t p : bound) {
    auto l = base::net::ListenTCP("127.0.0.1:" + std::to_string(p));
    EXPECT_TRUE(l.ok()) << "port " << p << " still bound";
  }
  // Back to the level of before: no task or thread left over (parked
  // threads of the task pool retire after their idle time).
  EXPECT_TRUE(Eventually([&] { return base::RunningTasks() <= tasks; })) << base::RunningTasks() << " > " << tasks;
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 45s)) << Threads() << " > " << threads;
}

}  // namespace
}  // namespace agent::agent
