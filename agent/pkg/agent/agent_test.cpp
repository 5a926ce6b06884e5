// The agent against real peers on loopback: the stand-in cloud for its token
// check, telemetry, zone list, leases and ingestion, the stand-in engine
// behind the local runtime (over TCP and over a unix socket) and behind a
// leased worker that is a real sshd.
#include "agent/pkg/agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "agent/pkg/lease/manage/cloud_runtime.h"
#include "agent/pkg/lease/manage/local_lease.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/lease/manage/worker.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/ports.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/http/client.h"
#include "base/json/codec.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/neterror.h"
#include "base/task.h"
#include "testing/support/eventually.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/sshworker/worker.h"
#include "testing/support/ports.h"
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
  return ::testing::support::Eventually(cond, limit);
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
    opts.insert(opts.end(), more.begin(), more.end());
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
    return CallWithin(base::Duration(0), method, target, std::move(body), std::move(headers));
  }
  // A GET of target, started on a task of its own just before release is
  // closed, and its answer (given up after 30 s).
  Answer CallAsReleased(const base::Chan<base::Unit>& release, const std::string& target) {
    auto got = base::MakeChan<Answer>(1);
    base::Go([&, got] { got.Send(CallWithin(30s, "GET", target)).Ignore(); });
    release.Close().Ignore();
    return *got.Recv();
  }
  // As Call, given up after limit (0: none) with status -1.
  Answer CallWithin(base::Duration limit, const std::string& method, const std::string& target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto [ctx, cancel] = limit > base::Duration(0) ? base::WithTimeout(base::Background(), limit)
                                                   : base::WithCancel(base::Background());
    auto req = base::http::NewRequest(ctx, method, base_ + target,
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
  std::vector<Option> more;  // after the fixture's own options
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
  // Browsers send Sec-Fetch-Site on every request that has any Sec-Fetch
  // header, also an image's GET that has no Origin; Node's own fetch sends
  // Sec-Fetch-Mode alone on every call.
  struct Marked {
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  };
  for (const Marked& m : std::vector<Marked>{
           {{{"Sec-Fetch-Site", "cross-site"}}, 403},
           {{{"Sec-Fetch-Dest", "image"}}, 403},
           {{{"sec-fetch-user", "?1"}}, 403},
           {{{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
           {{{"sec-fetch-mode", "cors"}}, 200},
       }) {
    SCOPED_TRACE(m.fields.front().first + (m.fields.size() > 1 ? " and more" : ""));
    EXPECT_EQ(Call("GET", "/containers/json", "", m.fields).status, m.status);
    if (m.status == 200) ++before;
    if (m.status == 403) EXPECT_EQ(Call("GET", "/action/terminate", "", m.fields).status, 403);
  }
  if (!unix_socket) {
    auto host = Call("GET", "/containers/json", "", {{"Host", "evil.example"}});
    EXPECT_EQ(host.status, 403);
    auto loop = Call("GET", "/containers/json", "", {{"Host", "localhost:2375"}});
    EXPECT_EQ(loop.status, 200);
    ++before;
    // Heads as simple clients write them: HTTP/1.0 with no Host, lines
    // ended by LF alone. A foreign host is refused in any form.
    struct Head {
      const char* name;
      std::string wire;
      std::string status;
    } heads[] = {
        {"HTTP/1.0 without Host", "GET /containers/json HTTP/1.0\r\n\r\n", "200"},
        {"HTTP/1.0 for another host", "GET /containers/json HTTP/1.0\r\nHost: evil.example\r\n\r\n", "403"},
        {"HTTP/1.1 without Host", "GET /containers/json HTTP/1.1\r\nConnection: close\r\n\r\n", "400"},
        {"LF alone", "GET /containers/json HTTP/1.1\nHost: localhost\nConnection: close\n\n", "200"},
        {"LF alone for another host", "GET /containers/json HTTP/1.1\nHost: evil.example\nConnection: close\n\n",
         "403"},
    };
    for (const auto& h : heads) {
      SCOPED_TRACE(h.name);
      auto s = base::net::DialTCP(base::Background(), url.substr(6));
      ASSERT_TRUE(s.ok()) << s.error().Message();
      ASSERT_TRUE((*s)->Write(h.wire).ok());
      auto all = base::ReadAll(**s);
      (*s)->Close().Ignore();
      ASSERT_TRUE(all.ok()) << all.error().Message();
      EXPECT_EQ(all->substr(0, 12), "HTTP/1.1 " + h.status) << *all;
      if (h.status == "200") ++before;
    }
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

// Clients as they are: socat sends its request and shuts its sending half;
// scripts send bodies that are broken or cut short; some connect and send
// nothing, or half a head. Each gets the answer a server owes it, and the
// waiting ones hold no thread.
TEST_P(AgentEndToEnd, HalfClosingBrokenAndSilentClientsGetTheirAnswers) {
  const bool unix_socket = GetParam();
  std::string sock = dir.Path("run/agent.sock");
  StartAgent(unix_socket ? "unix://" + sock : "tcp://localhost:0", peers->Source(peers->ServiceToken("rt-1", "svc|1")));
  ASSERT_TRUE(WaitReady());
  engine->AddContainer({.name = "web", .image = "nginx", .state = "running"});
  SwitchToLocal();
  const std::string target = unix_socket ? "UNIX-CONNECT:" + sock : "TCP:" + url.substr(6);
  // One request through socat, which half-closes once its input is sent.
  auto socat = [&](const std::string& raw) {
    base::exec::Cmd cmd{.Path = "socat", .Args = {"-t", "10", "-", target}, .Stdin = raw, .TimeLimit = 60s};
    auto [out, err] = cmd.Output(base::Background());
    EXPECT_FALSE(err) << err.Message();
    return out;
  };
  for (const std::string path : {"/_ping", "/version", "/containers/json"}) {
    Answer straight = Call("GET", path);
    ASSERT_GT(straight.status, 0) << path;
    std::string got = socat("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(straight.status) + " ", 0), 0u) << path << ": " << got;
    EXPECT_NE(got.find("\r\n\r\n" + straight.body), std::string::npos) << path << ": " << got;
  }

  const std::string create = "POST /containers/create?name=broken HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Type: application/json\r\n";
  const std::string load = "POST /images/load HTTP/1.1\r\nHost: localhost\r\n";
  const std::string tar(512 * 1024, 't');
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> broken = {
      {"a bad chunked body", create + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
      {"a chunked body cut mid-chunk", create + "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"Image\":"},
      {"a body shorter than its length", create + "Content-Length: 100\r\n\r\n{\"Image\":\"nginx\"}"},
      {"a streamed body shorter than its length",
       load + "Content-Length: " + std::to_string(2 * tar.size()) + "\r\n\r\n" + tar},
      {"a request line cut short", "GET /_ping HTT"},
  };
  for (const auto& c : broken) {
    std::string got = socat(c.raw);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << got.substr(0, 300);
  }
  EXPECT_EQ(Call("GET", "/containers/json").status, 200);

  // Connections that send nothing or half a head: no thread each.
  int before = Threads();
  auto dial = [&]() -> base::Result<base::net::StreamPtr> {
    return unix_socket ? base::net::DialUnix(base::Background(), sock)
                       : base::net::DialTCP(base::Background(), url.substr(6));
  };
  std::vector<base::net::StreamPtr> silent, half;
  for (int i = 0; i < 300; ++i) {
    auto s = dial();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    silent.push_back(*s);
    auto h = dial();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_TRUE((*h)->Write("GET /_ping HTTP/1.1\r\nHo").ok());
    half.push_back(*h);
  }
  // Before, 600 more, each until its client went.
  EXPECT_TRUE(Eventually([&] { return Threads() < before + 100; }, 10s)) << before << " then " << Threads();
  EXPECT_EQ(Call("GET", "/_ping").status, 200);
  // The half heads, completed, are answered.
  for (size_t i = 0; i < half.size(); i += 50) {
    ASSERT_TRUE(half[i]->Write("st: localhost\r\nConnection: close\r\n\r\n").ok());
    auto all = base::ReadAll(*half[i]);
    ASSERT_TRUE(all.ok()) << all.error().Message();
    EXPECT_EQ(all->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *all;
  }
  for (auto& s : silent) s->Close().Ignore();
  for (auto& s : half) s->Close().Ignore();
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

  // A folder that cannot be made is named, not the socket file in it.
  std::string file = dir.Write("plain-file", "x");
  auto nested = listen("unix://" + file + "/run/agent.sock");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message().rfind("create parent dir for socket file " + file + "/run: ", 0), 0u)
      << nested.error().Message();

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
  // The zone list takes longer than the request may wait.
  peers->leases->Script("GET", "/zones", {{.delay = std::chrono::seconds(60)}});
  StartAgent("tcp://localhost:0", peers->Source(peers->ServiceToken("rt-2", "svc|2")),
             {manage::WithHandlerTimeout(300ms)});
  ASSERT_TRUE(WaitReady());
  // Its own calls are answered as an idle engine before a worker is sought.
  EXPECT_EQ(Call("GET", "/containers/json").body, "[]\n");
  // The cloud runtime finds no worker in time: a real call waits out the limit.
  auto a = Call("POST", "/containers/create", R"({"Image":"x"})");
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, "Failed to serve the request due to timeout 300ms\n");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : rec->Records())
      if (r.message == "Failed to get the worker to handle the request") return true;
    return false;
  }));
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
  // The profile of an earlier sign-in.
  auto earlier = peers->Source(peers->ServiceToken("rt-1", "svc|1"))->Token(base::Background());
  ASSERT_TRUE(earlier.ok()) << earlier.error().Message();
  store->SaveAuthInfo(std::string(token::kServiceTokenPrefix), *earlier);
  ASSERT_FALSE(store->State().Profile.Sub.empty());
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

// A sign-in that fails for a while (the network not up yet when the
// program starts at login, a failing service) is tried again until it
// succeeds, and the run then serves.
TEST_F(AgentTest, ATemporarySignInFailureIsTriedAgainUntilItSucceeds) {
  auto failing = std::make_shared<token::OAuthError>();
  failing->Status = 503;
  failing->Name = "unknown";
  const std::vector<base::Error> failures = {
      token::NewTransportError(base::New("dial tcp: connection refused")),
      base::Make<base::net::DNSError>("auth.example", "temporary failure in name resolution", false, true),
      base::Error(failing),
  };
  auto real = peers->Source(peers->ServiceToken("rt-later", "svc|later"));
  auto asked = std::make_shared<std::atomic<size_t>>(0);
  StartAgent("tcp://localhost:0",
             oauth2::TokenSourceFunc([failures, real, asked](const base::Context& ctx) -> base::Result<oauth2::Token> {
               const size_t n = asked->fetch_add(1);
               if (n < failures.size()) return failures[n];
               return real->Token(ctx);
             }));
  ASSERT_TRUE(WaitReady()) << "the run ended at a failure that goes away";
  EXPECT_EQ(asked->load(), failures.size() + 1);
  int retries = 0;
  for (const auto& r : rec->Records()) retries += r.message == "Sign-in failed, trying again";
  EXPECT_EQ(retries, static_cast<int>(failures.size()));
  SwitchToLocal();
  EXPECT_EQ(Call("GET", "/containers/json").status, 200);
}

// With no earlier profile to fall back on, an unreachable service is waited
// out, and a stop ends the wait at once.
TEST_F(AgentTest, AStopEndsTheSignInRetries) {
  offline = true;
  auto asked = std::make_shared<std::atomic<int>>(0);
  StartAgent("tcp://localhost:0", oauth2::TokenSourceFunc([asked](const base::Context&) -> base::Result<oauth2::Token> {
    asked->fetch_add(1);
    return token::NewTransportError(base::New("dial tcp: connection refused"));
  }));
  ASSERT_TRUE(Eventually([&] { return asked->load() >= 3; }, 60s)) << "the sign-in was not tried again";
  EXPECT_EQ(result.Len(), 0u) << "the run ended while the service could not be reached";
  agent->Stop();
  std::optional<base::Error> r;
  base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { r = e; }),
               base::OnDone(base::WithTimeout(base::Background(), 20s).first));
  ASSERT_TRUE(r.has_value()) << "the run did not return after Stop";
  EXPECT_FALSE(*r) << r->Message();
  agent.reset();
}

// A refusal for good is not tried again.
TEST_F(AgentTest, APermanentSignInFailureEndsTheRunAtOnce) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto revoked = peers->Source(peers->RevokedToken());
  StartAgent("tcp://localhost:0", oauth2::TokenSourceFunc([asked, revoked](const base::Context& ctx) {
    asked->fetch_add(1);
    return revoked->Token(ctx);
  }));
  std::optional<base::Error> r;
  base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { r = e; }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(r.has_value()) << "the run went on after a refusal for good";
  EXPECT_TRUE(base::Is(*r, ErrIncorrectToken())) << r->Message();
  EXPECT_EQ(asked->load(), 1);
  agent.reset();
}

// While the sign-in is tried again every call is answered at once with
// what is happening; once it goes through, calls are served. A call made
// during a sign-in that succeeds waits for it and is served.
TEST_F(AgentTest, CallsDuringTheSignInAreAnsweredWhileItIsRetriedAndServedOnceItGoesThrough) {
  auto real = peers->Source(peers->ServiceToken("rt-gate", "svc|gate"));
  auto down = std::make_shared<std::atomic<bool>>(true);
  auto first = base::MakeChan<base::Unit>();    // closed when the first attempt begins
  auto release = base::MakeChan<base::Unit>();  // closed to let the first attempt fail
  auto asked = std::make_shared<std::atomic<int>>(0);
  StartAgent("tcp://localhost:0", oauth2::TokenSourceFunc([=](const base::Context& ctx) -> base::Result<oauth2::Token> {
               if (asked->fetch_add(1) == 0) {
                 first.Close().Ignore();
                 base::Select(base::OnRecv(release), base::OnDone(ctx));
               }
               if (down->load()) return token::NewTransportError(base::New("dial tcp: connection refused"));
               return real->Token(ctx);
             }));
  ASSERT_TRUE(first.Recv() == std::nullopt);
  // Made during the first attempt: it waits for the attempt's outcome.
  const Answer e = CallAsReleased(release, "/_ping");
  const std::string retrying = "signing in to Quorvane Cloud: dial tcp: connection refused; retrying\n";
  EXPECT_EQ(e.status, 503) << e.body;
  EXPECT_EQ(e.body, retrying);

  ASSERT_TRUE(Eventually([&] { return asked->load() >= 3; }, 60s));
  for (const std::string target : {"/_ping", "/v1.41/containers/json", "/version"}) {
    SCOPED_TRACE(target);
    const Answer a = CallWithin(30s, "GET", target);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.body, retrying);
  }
  EXPECT_FALSE(agent->Ready().Closed());

  down->store(false);
  ASSERT_TRUE(WaitReady());
  SwitchToLocal();
  EXPECT_EQ(Call("GET", "/containers/json").status, 200);
}

// A sign-in that goes through at its first attempt: a call made while it
// runs is served, not refused.
TEST_F(AgentTest, ACallDuringASignInThatSucceedsIsServed) {
  auto real = peers->Source(peers->ServiceToken("rt-wait", "svc|wait"));
  auto asked = base::MakeChan<base::Unit>();
  auto release = base::MakeChan<base::Unit>();
  StartAgent("tcp://localhost:0", oauth2::TokenSourceFunc([=](const base::Context& ctx) -> base::Result<oauth2::Token> {
               asked.Close().Ignore();
               base::Select(base::OnRecv(release), base::OnDone(ctx));
               return real->Token(ctx);
             }));
  ASSERT_TRUE(asked.Recv() == std::nullopt);
  // The idle cloud runtime's answer.
  const Answer a = CallAsReleased(release, "/containers/json");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "[]\n");
  EXPECT_TRUE(WaitReady());
}

// A call that the cloud runtime holds (no worker yet) when the agent stops
// gets the stop's answer before its connection closes; a call under way
// that completes meanwhile keeps its whole answer; and the stop stays
// bounded either way.
TEST_F(AgentTest, AtTheStopHeldCallsGetTheirAnswerAndCallsUnderWayComplete) {
  struct Case {
    const char* name;
    bool held;  // a cloud call waiting for a worker, else a local call under way
  } cases[] = {{"a call waiting for a worker", true}, {"a call under way on the local engine", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entered = base::MakeChan<base::Unit>();
    auto finish = base::MakeChan<base::Unit>();
    if (c.held) {
      // The zone list never comes in time: a cloud call waits for a worker.
      peers->leases->Script("GET", "/zones", {{.delay = std::chrono::seconds(60)}});
    } else {
      // An answer the engine gives once the stop has begun.
      engineSrv->Handle("GET", "/slow", [entered, finish](base::http::ResponseWriter& w, base::http::Request& r) {
        entered.Close().Ignore();
        base::Select(base::OnRecv(finish), base::OnDone(r.ctx));
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(std::string(64 * 1024, 'x')).error().Ignore();
      });
    }
    StartAgent("tcp://localhost:0", peers->Source(peers->ServiceToken("rt-stop", "svc|stop")));
    ASSERT_TRUE(WaitReady());
    if (!c.held) SwitchToLocal();
    auto got = base::MakeChan<Answer>(1);
    const std::string target = c.held ? "/v1.41/containers/create" : "/slow";
    base::Go([&, got, target, held = c.held] {
      got.Send(held ? CallWithin(60s, "POST", target, R"({"Image":"x"})") : CallWithin(60s, "GET", target)).Ignore();
    });
    if (c.held) {
      ASSERT_TRUE(peers->leases->WaitRequests("GET", "/zones", 1, 30s));
    } else {
      ASSERT_TRUE(entered.Recv() == std::nullopt);
    }
    const auto stopped = std::chrono::steady_clock::now();
    agent->Stop();
    finish.Close().Ignore();
    const Answer a = *got.Recv();
    if (c.held) {
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_EQ(a.body, std::string(manage::kStoppingMessage) + "\n");
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body.size(), 64u * 1024);
    }
    std::optional<base::Error> r;
    base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { r = e; }),
                 base::OnDone(base::WithTimeout(base::Background(), 20s).first));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r) << r->Message();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::cout << c.name << ": the run ended " << took << " s after the stop\n";
    agent.reset();
    peers->leases->ClearScript("GET", "/zones");
  }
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
    std::mutex first_mu;  // guards first_failure
    std::string first_failure;
    base::WaitGroup wg;
    for (int i = 0; i < 8; ++i) {
      wg.Go([&] {
        while (!stop) {
          auto a = Call("GET", "/containers/json");
          if (a.status == 200) {
            ++answered;
            continue;
          }
          ++failed;
          std::lock_guard<std::mutex> lk(first_mu);
          if (first_failure.empty()) first_failure = std::to_string(a.status) + " " + a.body;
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
    EXPECT_EQ(failed.load(), 0) << "first failed answer: " << first_failure;
  };
  round();  // warms the task pool and the connection pools
  int threads = Threads();
  size_t tasks = base::RunningTasks();
  agent->SwitchTo("qxc", "", "");
  round();

  // No listener of an earlier cloud runtime stays bound. The old runtime
  // ends beside the new one, which may serve before that end is done.
  std::vector<uint16_t> bound;
  {
    std::lock_guard lk(*mu);
    bound = *ports;
  }
  ASSERT_GE(bound.size(), 3u);
  for (uint16_t p : bound) {
    EXPECT_TRUE(Eventually([&] { return base::net::ListenTCP("127.0.0.1:" + std::to_string(p)).ok(); }))
        << "port " << p << " still bound";
  }
  // Back to the level of before: no task or thread left over (parked
  // threads of the task pool retire after their idle time).
  EXPECT_TRUE(Eventually([&] { return base::RunningTasks() <= tasks; })) << base::RunningTasks() << " > " << tasks;
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 45s)) << Threads() << " > " << threads;
}

}  // namespace
}  // namespace agent::agent

// The cloud runtime through the whole agent: the stand-in lease service
// hands out a worker that is a real sshd with the stand-in engine behind
// it, and takes the worker's memory reports.
namespace agent::agent {
namespace {

uint64_t LocalMemTotalBytes() {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("MemTotal:", 0) == 0) return std::stoull(line.substr(9)) * 1024;
  return 0;
}

using ::testing::support::ReadLine;

class AgentCloudTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    auto w = ::testing::sshworker::SSHWorker::Start(
        {.authorized_key = keys.PublicKey.AuthorizedKey(), .engine_socket = engineSrv->Address()});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    worker = std::move(*w);
    leaseID = "w-agent-" + base::NewUUIDv4().substr(0, 8);  // host keys are pinned per lease id
    auto& svc = *peers->leases;
    svc.AddZone("z0");
    // Every obtain hands out the same worker.
    std::string body = R"({"id":")" + leaseID + R"(","leaseExtensionEndpoint":")" + svc.ExtensionEndpoint(leaseID) +
                       R"(","connectEndpoints":[{"uri":"tcp://)" + worker->Address() + R"("}]})";
    svc.Script("POST", svc.LeasePath("z0"), std::vector<::testing::leaseservice::Answer>(4, {.body = body}));
  }

  // The agent on the cloud runtime with a shortened idle time-out.
  void StartCloud(base::Duration idle) {
    cfg->Override({{"cloud.idle.timeout", idle}});
    manage::WorkerOptions wo{.portsHost = es::kPublishIP};
    wo.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
      c.endpointTimeout = 60s;  // a loaded test machine
      c.keepAliveTimeout = 30s;
    });
    more.push_back(WithUsagePollInterval(kPoll));
    StartAgent("tcp://localhost:0", peers->Source(peers->ServiceToken("rt-c", "svc|c")),
               {manage::WithRuntime("qxc", manage::CloudRuntime(manage::WorkerConnecting(wo))),
                manage::WithHandlerTimeout(120s)});
    ASSERT_TRUE(WaitReady());
  }

  // Creates and starts a container publishing 80/tcp on a free port.
  int StartWeb(const std::string& name) {
    auto probe = base::net::ListenTCP("127.0.0.1:0");
    std::string a = (*probe)->Address();
    int port = std::stoi(a.substr(a.rfind(':') + 1));
    (*probe)->Close().Ignore();
    auto created = Call("POST", "/v1.44/containers/create?name=" + name,
                        R"({"Image":"nginx","HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":")" +
                            std::to_string(port) + R"("}]}}})");
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header.Get(velkor::kLeaseIDHeader), leaseID);
    auto started = Call("POST", "/v1.44/containers/" + name + "/start");
    EXPECT_EQ(started.status, 204) << started.body;
    return port;
  }

  // Passivations of the worker seen so far.
  size_t Releases() {
    size_t n = 0;
    for (const auto& p : Actions<broker::PassivationAction>()) n += p.PreviousLeaseID == leaseID;
    return n;
  }
  // Waits for the n-th release; gives the time it took.
  std::optional<base::Duration> WaitRelease(size_t n) {
    auto start = std::chrono::steady_clock::now();
    if (!Eventually([&] { return Releases() >= n; }, 30s)) return std::nullopt;
    return std::chrono::steady_clock::now() - start;
  }
  size_t UsageReports() { return peers->leases->Requests("POST", "/ingest/usage").size(); }
  bool Logged(const std::string& message) {
    for (const auto& r : rec->Records())
      if (r.message == message) return true;
    return false;
  }

  static constexpr base::Duration kPoll = 200ms;
  std::unique_ptr<::testing::sshworker::SSHWorker> worker;
  std::string leaseID;
};

TEST_F(AgentCloudTest, CallsReachTheWorkerItsMemoryIsReportedAndItGoesAfterTheIdleTimeOut) {
  StartCloud(3s);
  const std::string session = agent->SessionID();
  int port = StartWeb("web");

  auto list = Call("GET", "/containers/json");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header.Get(velkor::kLeaseIDHeader), leaseID);
  EXPECT_NE(list.body.find("\"PublicPort\":" + std::to_string(port)), std::string::npos) << list.body;
  // The worker's own figures, in bytes, under its lease.
  ASSERT_TRUE(peers->leases->WaitRequests("POST", "/ingest/usage", 1));
  base::json::Value report;
  ASSERT_FALSE(base::json::Unmarshal(peers->leases->Requests("POST", "/ingest/usage")[0].body, &report));
  auto at = [](const base::json::Value* v, std::initializer_list<std::string_view> path) {
    for (auto k : path) v = v ? v->Find(k) : nullptr;
    return v;
  };
  const auto* records = report.Find("usage");
  ASSERT_TRUE(records && records->size() == 1u);
  const base::json::Value* usage = &records->AsArray()[0];
  ASSERT_TRUE(at(usage, {"lease", "id"}) && at(usage, {"mem", "total"}) && at(usage, {"mem", "available"}));
  EXPECT_EQ(at(usage, {"lease", "id"})->AsString(), leaseID);
  uint64_t total = at(usage, {"mem", "total"})->AsUint64().value_or(0);
  uint64_t available = at(usage, {"mem", "available"})->AsUint64().value_or(0);
  EXPECT_EQ(total, LocalMemTotalBytes());
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);

  {
    auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(ReadLine(**c), "hello from web\n");
  }
  // Released one (shortened) idle time-out after the last activity, not
  // the diagnosis second; the session ends with it.
  auto released = WaitRelease(1);
  ASSERT_TRUE(released) << "still active long after the idle time-out";
  EXPECT_GE(*released, 2s);
  EXPECT_TRUE(Eventually([&] { return !Actions<manage::EngineStoppingAction>().empty(); }));
  EXPECT_TRUE(::testing::support::RefusedWithin(port, 10s));
  EXPECT_TRUE(Eventually([&] { return agent->SessionID() != session; })) << "session id not renewed";
  EXPECT_TRUE(Logged("Start of session"));
  EXPECT_TRUE(Logged("End of session"));

  // The next worker request carries the new session id.
  size_t asked = peers->leases->Requests("", "").size();
  EXPECT_EQ(Call("POST", "/containers/create", R"({"Image":"alpine"})").status, 201);
  auto later = peers->leases->Requests("", "");
  ASSERT_GT(later.size(), asked);
  for (size_t i = asked; i < later.size(); ++i) {
    // Not the lease client's: telemetry, and the last reports about the
    // worker that went, which belong to its session.
    if (later[i].path == "/telemetry" || later[i].path.rfind("/ingest/", 0) == 0) continue;
    EXPECT_EQ(later[i].header.Get(transport::kSessionIDHeader), agent->SessionID()) << later[i].path;
  }
}

TEST_F(AgentCloudTest, ADiagnosisOnlyWorkerGoesAfterOneSecondAndTerminateDropsTheNext) {
  StartCloud(60s);
  auto ping = Call("GET", "/_ping", "", {{lease::kSelfDiagnosisHeader, "true"}});
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.header.Get(velkor::kLeaseIDHeader), leaseID);
  auto released = WaitRelease(1);
  ASSERT_TRUE(released) << "still active long after the diagnosis call";
  EXPECT_GE(*released, 700ms);
  EXPECT_LT(*released, 20s);  // not the configured minute

  // An ordinary call takes the worker again; the terminate action stops
  // its engine and gives it back to the service.
  EXPECT_EQ(Call("POST", "/containers/create", R"({"Image":"alpine"})").status, 201);
  size_t stops = Actions<manage::EngineStoppingAction>().size();
  EXPECT_EQ(Call("POST", "/action/terminate").status, 200);
  EXPECT_TRUE(Eventually([&] { return Actions<manage::EngineStoppingAction>().size() > stops; }));
  EXPECT_TRUE(peers->leases->WaitRequests("DELETE", "/lease/" + leaseID, 1));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : rec->Records()) {
      if (r.message != "State transition") continue;
      if (auto to = logs::Find(r, "to"); to && to->Text() == "idle:interrupted") return true;
    }
    return false;
  }));
}

TEST_F(AgentCloudTest, AContainerStartOnTheWorkerReachesEventIngestionUnderTheLease) {
  StartCloud(60s);
  // The first call takes the worker; its event listener then follows the
  // worker's engine. So does the port monitor, with a stream of its own:
  // both ask for container events alone, and a start made before the
  // listener's stream is open never reaches it.
  EXPECT_EQ(Call("POST", "/containers/create", R"({"Image":"alpine"})").status, 201);
  auto listening = [&] {
    int streams = 0;
    for (const auto& r : engineSrv->RequestsTo("/events")) {
      std::map<std::string, std::map<std::string, bool>> filters;
      if (!base::json::Unmarshal(r.query.Get("filters"), &filters) && filters["type"].count("container")) ++streams;
    }
    return streams >= 2;
  };
  ASSERT_TRUE(Eventually(listening, 30s)) << "the event listener opened no stream on the worker's engine";
  // Its request is recorded a moment before its stream follows.
  ASSERT_TRUE(Eventually([&] { return engine->EventStreams() >= int(engineSrv->RequestsTo("/events").size()); }, 30s))
      << "the event streams on the worker's engine do not follow";
  StartWeb("web");
  std::string id;
  for (const auto& c : engine->Containers())
    if (c.name == "web") id = c.id;
  ASSERT_FALSE(id.empty());

  // Batches go out within a second; one of them holds the start.
  std::string seen;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : peers->leases->Requests("POST", "/ingest/events")) {
          base::json::Value batch;
          if (base::json::Unmarshal(r.body, &batch)) continue;
          seen = r.body;
          const auto* events = batch.Find("events");
          if (!events || !events->IsArray()) continue;
          for (const auto& e : events->AsArray()) {
            const auto* lease = e.Find("lease");
            const auto* ev = e.Find("event");
            const auto* actor = ev ? ev->Find("Actor") : nullptr;
            if (!lease || !ev || !actor || !lease->Find("id") || !ev->Find("Action") || !actor->Find("ID")) continue;
            if (lease->Find("id")->AsString() == leaseID && ev->Find("Action")->AsString() == "start" &&
                actor->Find("ID")->AsString() == id)
              return true;
          }
        }
        return false;
      },
      30s))
      << "last batch: " << seen;
}

TEST_F(AgentCloudTest, ASwitchToLocalEndsTheForwardedPortAndTheMonitorAndTheLocalEngineServes) {
  StartCloud(60s);
  int port = StartWeb("web");
  ASSERT_FALSE(::testing::support::Refused(port));
  ASSERT_TRUE(peers->leases->WaitRequests("POST", "/ingest/usage", 2));

  auto local = es::Server::StartUnix();
  ASSERT_TRUE(local.ok());
  auto localEngine = es::Engine::Install(**local);
  localEngine->AddContainer({.name = "only-local"});
  agent->SwitchTo("local", "default", (*local)->Host());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : Actions<manage::EngineStoppingAction>())
      if (s.LeaseID == leaseID) return true;
    return false;
  }));
  EXPECT_TRUE(::testing::support::RefusedWithin(port, 10s));

  // No more reports once a poll under way has had its time.
  std::this_thread::sleep_for(5 * kPoll);
  size_t reports = UsageReports();
  std::this_thread::sleep_for(10 * kPoll);
  EXPECT_EQ(UsageReports(), reports) << "the usage monitor still reports";

  Answer list;
  EXPECT_TRUE(Eventually([&] {
    list = Call("GET", "/containers/json?all=1");
    return list.body.find("only-local") != std::string::npos;
  })) << list.body;
  EXPECT_EQ(list.header.Get(velkor::kLeaseIDHeader), LocalLeaseID());
}

}  // namespace
}  // namespace agent::agent
