// The port forwarding routes in front of the reverse proxy and the stand-in
// engine, over raw keep-alive connections: the answers a client gets are the
// engine's bytes but for the members the routes own, an engine's refusal
// reaches the client as the engine gave it, and tasks that cannot start fail
// one call or connection while the agent goes on serving.
#include <gtest/gtest.h>

#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/ports.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/strings.h"
#include "base/task.h"
#include "agent/pkg/velkor/support_test.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/stream.h"
#include "testing/support/ports.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.1 exchange on a kept-alive stream: the request as written, the
// answer's head and body (by Content-Length or chunks; none after a 101).
class Conn {
 public:
  explicit Conn(base::net::StreamPtr s) : s_(std::move(s)) {}
  ~Conn() { s_->Close().Ignore(); }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    // A stuck peer fails the call instead of hanging the test.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto unwatch = base::AfterFunc(ctx, [s = s_] { s->Close().Ignore(); });
    Answer a = Exchange(method, target, body);
    unwatch();
    cancel();
    return a;
  }
  base::net::Stream& stream() { return *s_; }
  // Bytes read past the last answer.
  std::string& rest() { return buf_; }

 private:
  Answer Exchange(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: agent\r\n";
    if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (target.find("/attach") != std::string::npos) req += "Connection: Upgrade\r\nUpgrade: tcp\r\n";
    req += "\r\n" + body;
    if (!s_->Write(req)) return {0, "write failed", ""};
    Answer a;
    if (!Fill("\r\n\r\n")) return {0, "no head: " + buf_, ""};
    size_t end = buf_.find("\r\n\r\n");
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    if (a.status == 101 || a.status == 204 || a.status == 304) return a;
    std::string lower = base::ToLower(a.head);
    if (size_t cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      size_t n = std::stoul(a.head.substr(cl + 18));
      if (!FillSize(n)) return {0, "short body: " + buf_, ""};
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return a;
    }
    if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return {0, "no framing: " + a.head, ""};
    for (;;) {
      if (!Fill("\r\n")) return {0, "bad chunk", ""};
      size_t eol = buf_.find("\r\n");
      size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      if (!FillSize(n + 2)) return {0, "short chunk", ""};
      a.body += buf_.substr(0, n);
      buf_.erase(0, n + 2);
      if (n == 0) return a;
    }
  }

  bool Fill(const std::string& until) {
    while (buf_.find(until) == std::string::npos)
      if (!More()) return false;
    return true;
  }
  bool FillSize(size_t n) {
    while (buf_.size() < n)
      if (!More()) return false;
    return true;
  }
  bool More() {
    char b[4096];
    auto n = s_->Read(b, sizeof b);
    if (!n) return false;
    buf_.append(b, *n);
    return true;
  }

  base::net::StreamPtr s_;
  std::string buf_;
};

// A worker port that is free on both loopback addresses.
int FreePort() {
  auto probe = base::net::ListenTCP("0.0.0.0:0");
  std::string a = (*probe)->Address();
  (*probe)->Close().Ignore();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

class PortForwardingChainTest : public testkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    BeforeChain();
    std::tie(active_, deactivate_) = base::WithCancel(base::Background());
    auto cli = engine::client::NewClientWithOpts(
        {engine::client::WithHost(engine_srv_->Host()), engine::client::WithAPIVersionNegotiation()});
    ASSERT_TRUE(cli.ok()) << cli.error().Message();
    // The counters outlive the fixture: forwards may still end after it.
    auto forwards = forwards_;
    ports_ = NewPortsManager(PortDialer(), es::kPublishIP, [forwards](int) {
      forwards->accepted++;
      return [forwards](base::Error err) {
        if (err) forwards->failed++;
        forwards->ended++;
      };
    });
    auto dialer = tunnel::NewLocalVelkorDialer(engine_srv_->Host());
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    logs_ = std::make_shared<logs::RecordingHandler>();
    auto chain = NewMiddlewareChain({PortForwardingMiddleware(active_, *cli, ports_)});
    server_ = std::make_unique<base::http::Server>(chain(NewAPIProxy(active_, *dialer, "lease-1", logs::Slog(logs_))));
    // The sync task's event stream (on a task of the engine client's) is in
    // place before a test sets a task limit.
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

  // Routes the engine has before the chain starts.
  virtual void BeforeChain() {}
  // How forwards reach the engine host's ports.
  virtual base::net::Dialer PortDialer() { return base::net::DefaultDialer(); }

  std::unique_ptr<Conn> Agent() {
    auto c = base::net::DialTCP(base::Background(), addr_);
    EXPECT_TRUE(c.ok());
    return std::make_unique<Conn>(c ? *c : nullptr);
  }
  std::unique_ptr<Conn> Engine() {
    auto c = base::net::DialUnix(base::Background(), engine_srv_->Address());
    EXPECT_TRUE(c.ok());
    return std::make_unique<Conn>(c ? *c : nullptr);
  }

  // Creates and starts (through the agent) a container publishing 80/tcp
  // on worker port port.
  void StartWeb(Conn& agent, const std::string& name, int port) {
    auto created = agent.Call("POST", "/v1.44/containers/create?name=" + name,
                              R"({"Image":"nginx","HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":")" +
                                  std::to_string(port) + R"("}]}}})");
    ASSERT_EQ(created.status, 201) << created.head << created.body;
    auto started = agent.Call("POST", "/v1.44/containers/" + name + "/start");
    ASSERT_EQ(started.status, 204) << started.head << started.body;
  }

  struct Forwards {
    std::atomic<int> accepted{0};
    std::atomic<int> failed{0};
    std::atomic<int> ended{0};
  };
  base::Context active_;
  base::CancelFunc deactivate_;
  std::shared_ptr<Forwards> forwards_ = std::make_shared<Forwards>();
  std::shared_ptr<PortsManager> ports_;
  std::shared_ptr<logs::RecordingHandler> logs_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string addr_;
};

TEST_F(PortForwardingChainTest, ListAndInspectAreTheEngineBytesButTheForwardedPorts) {
  auto agent = Agent();
  auto engine = Engine();
  // One port free here (forwarded on its own number), one taken here
  // (forwarded on a port the system picks).
  int same = FreePort();
  int moved = FreePort();
  auto taken = base::net::ListenTCP("127.0.0.1:" + std::to_string(moved));
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  StartWeb(*agent, "same", same);
  StartWeb(*agent, "moved", moved);

  auto direct = engine->Call("GET", "/v1.44/containers/same/json");
  ASSERT_EQ(direct.status, 200);
  ASSERT_EQ(direct.body.back(), '\n');
  auto got = agent->Call("GET", "/v1.44/containers/same/json");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, direct.body);

  direct = engine->Call("GET", "/v1.44/containers/moved/json");
  got = agent->Call("GET", "/v1.44/containers/moved/json");
  ASSERT_EQ(got.status, 200) << got.body;
  size_t ns = got.body.find(R"("NetworkSettings")");
  ASSERT_NE(ns, std::string::npos) << got.body;
  size_t at = got.body.find(R"("HostPort":")", ns);
  ASSERT_NE(at, std::string::npos) << got.body;
  std::string local = got.body.substr(at + 12, got.body.find('"', at + 12) - at - 12);
  EXPECT_NE(local, std::to_string(moved));
  // The host configuration keeps the worker port; the published ports name
  // the local one.
  size_t direct_ns = direct.body.find(R"("NetworkSettings")");
  std::string want = direct.body.substr(0, direct_ns) +
                     ReplaceAll(direct.body.substr(direct_ns), R"("HostPort":")" + std::to_string(moved) + "\"",
                                R"("HostPort":")" + local + "\"");
  EXPECT_EQ(got.body, want);

  direct = engine->Call("GET", "/v1.44/containers/json");
  got = agent->Call("GET", "/v1.44/containers/json");
  ASSERT_EQ(got.status, 200) << got.body;
  // Each forwarded port is named once, at the local listener's address.
  auto entries = [](int port) {
    std::string p = std::to_string(port);
    return R"({"IP":"0.0.0.0","PrivatePort":80,"PublicPort":)" + p + R"(,"Type":"tcp"},{"IP":"::","PrivatePort":80,"PublicPort":)" +
           p + R"(,"Type":"tcp"})";
  };
  auto forwarded = [](const std::string& port) {
    return R"({"IP":"127.0.0.1","PrivatePort":80,"PublicPort":)" + port + R"(,"Type":"tcp"})";
  };
  ASSERT_NE(direct.body.find(entries(moved)), std::string::npos) << direct.body;
  EXPECT_EQ(got.body, ReplaceAll(ReplaceAll(direct.body, entries(moved), forwarded(local)), entries(same),
                                 forwarded(std::to_string(same))));
  (*taken)->Close().Ignore();
}

TEST_F(PortForwardingChainTest, AStartOfAMissingContainerGetsTheEnginesOwnAnswer) {
  auto agent = Agent();
  auto engine = Engine();
  auto direct = engine->Call("GET", "/v1.44/containers/ghost/json");
  ASSERT_EQ(direct.status, 404);
  for (const std::string target : {"/v1.44/containers/ghost/start", "/containers/ghost/start"}) {
    auto got = agent->Call("POST", target);
    EXPECT_EQ(got.status, 404) << target << ": " << got.body;
    EXPECT_EQ(got.body, direct.body) << target;
    EXPECT_NE(base::ToLower(got.head).find("\r\ncontent-type: application/json\r\n"), std::string::npos) << got.head;
  }
}

TEST_F(PortForwardingChainTest, UnderATaskLimitOneCallOrConnectionFailsAndTheAgentKeepsServing) {
  auto agent = Agent();
  int port = FreePort();
  StartWeb(*agent, "web", port);
  ASSERT_EQ(agent->Call("GET", "/containers/json").status, 200);
  auto greets = [&]() -> std::string {
    auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
    if (!c) return "dial: " + c.error().Message();
    Conn forwarded(*c);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto unwatch = base::AfterFunc(ctx, [s = *c] { s->Close().Ignore(); });
    std::string got;
    char b[256];
    while (got.find('\n') == std::string::npos) {
      auto n = (*c)->Read(b, sizeof b);
      if (!n) break;
      got.append(b, *n);
    }
    unwatch();
    return got;
  };
  ASSERT_EQ(greets(), "hello from web\n");
  // That forward may still be ending, with or without an error.
  for (int i = 0; i < 1000 && forwards_->ended.load() < forwards_->accepted.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(forwards_->ended.load(), forwards_->accepted.load()) << "the first forward ends";
  int failed_before = forwards_->failed.load();

  // The agent's connection task runs; no other task may start now.
  size_t old = base::SetTaskLimit(1);
  auto inspect = agent->Call("GET", "/v1.44/containers/web/json");
  std::string forwarded = greets();
  auto attach = agent->Call("POST", "/v1.44/containers/web/attach?stream=1&stdin=1");
  base::SetTaskLimit(old);

  // The inspect runs the rest of the chain on the connection's own task.
  EXPECT_EQ(inspect.status, 200) << inspect.head << inspect.body;
  EXPECT_EQ(forwarded, "") << "the forward that cannot start closes its connection";
  EXPECT_EQ(attach.status, 502) << attach.head;
  EXPECT_EQ(forwards_->failed.load(), failed_before + 1) << "the forward's end is reported";

  // The same connection, the same listener: served again.
  auto again = agent->Call("GET", "/v1.44/containers/web/json");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(greets(), "hello from web\n");
  auto relayed = agent->Call("POST", "/v1.44/containers/web/attach?stream=1&stdin=1");
  ASSERT_EQ(relayed.status, 101) << relayed.head;
  ASSERT_FALSE(agent->stream().Write(std::string_view("echo me")).error());
  ASSERT_FALSE(agent->stream().CloseWrite());
  auto rest = base::ReadAll(agent->stream());
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(agent->rest() + *rest, "echo mebye");
}

// Forwards whose dials nobody answers, as into a guest that drops them: a
// dial waits for its context.
class PortsWhoseDialsAreNeverAnsweredTest : public PortForwardingChainTest {
 protected:
  base::net::Dialer PortDialer() override {
    return [](const base::Context& ctx, const std::string&, const std::string&) -> base::Result<base::net::StreamPtr> {
      ctx.Done().Recv();
      return ctx.Err();
    };
  }
};

TEST_F(PortsWhoseDialsAreNeverAnsweredTest, TheFailedForwardClosesTheHostsConnection) {
  auto agent = Agent();
  int port = FreePort();
  StartWeb(*agent, "web", port);
  auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The guard only keeps a hanging forward from hanging the test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  auto guard = base::AfterFunc(ctx, [s = *c] { s->Close().Ignore(); });
  char b[16];
  auto n = (*c)->Read(b, sizeof b);
  const bool guarded = !guard();
  cancel();
  EXPECT_FALSE(n.ok() && *n > 0) << "bytes from a forward that has no peer";
  EXPECT_FALSE(guarded) << "the connection stayed open after its forward failed";
  for (int i = 0; i < 1000 && forwards_->ended.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(forwards_->failed.load(), 1) << "the failure is reported";
  (*c)->Close().Ignore();
}

// An engine whose event stream names a removal "remove" and matches an
// event filter against names of its own (its death is "died"): with a
// filter on event names, it sends nothing of a container's end.
class PortsOnAnEngineWithItsOwnEventNamesTest : public PortForwardingChainTest {
 protected:
  void BeforeChain() override { events_ = engine_srv_->Stream("GET", "/events", es::JSON(200, "")); }
  std::shared_ptr<es::StreamRoute> events_;
};

TEST_F(PortsOnAnEngineWithItsOwnEventNamesTest, ARemovalClosesTheContainersPort) {
  auto stream = events_->Next();
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::string filters = (*stream)->request().query.Get("filters");
  const bool sends_end = filters.find("\"event\"") == std::string::npos || filters.find("\"remove\"") != std::string::npos;

  auto agent = Agent();
  int port = FreePort();
  StartWeb(*agent, "web", port);
  ASSERT_EQ(engine_->Containers().size(), 1u);
  std::string id = engine_->Containers()[0].id;
  ASSERT_FALSE(testing::support::Refused(port)) << "the local listener is up";

  auto removed = agent->Call("DELETE", "/v1.44/containers/web?force=1");
  ASSERT_EQ(removed.status, 204) << removed.head << removed.body;
  if (sends_end) {
    ASSERT_FALSE((*stream)->Write(R"({"status":"remove","id":")" + id + R"(","Type":"container","Action":"remove","Actor":{"ID":")" +
                                  id + R"(","Attributes":{"name":"web"}},"scope":"local","timeNano":1})" "\n"));
  }
  EXPECT_TRUE(testing::support::RefusedWithin(port)) << "port " << port << " still open after its container went";
  (*stream)->End();
}

}  // namespace
}  // namespace agent::velkor
