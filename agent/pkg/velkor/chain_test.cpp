// The agent's whole chain in front of the stand-in engine, over a unix
// socket and TCP: what a client sends through the endpoint and what reaches
// the engine.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/pkg/lease/routing.h"
#include "agent/pkg/velkor/attributes.h"
#include "agent/pkg/velkor/conservation.h"
#include "agent/pkg/velkor/detached.h"
#include "agent/pkg/velkor/freeze.h"
#include "agent/pkg/velkor/fsblock.h"
#include "agent/pkg/velkor/pullerrors.h"
#include "agent/pkg/velkor/terminate.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/forward.h"
#include "testing/support/tempdir.h"

namespace agent::velkor {
namespace {

namespace es = ::testing::engineserver;

// Starts a fake engine, puts the full middleware chain before it on a real listener, and sends
// requests through that listener, once per transport. A request runs from the client through the
// chain to the forwarder and into the engine server, which records what arrived, so a test can
// compare the client's answer with the engine's view. Tests steer the chain through state shared
// with it: the freeze flag, the notice channel and the error sink. The engine must be up before
// the chain is built, and the agent's server must be closed before its serving task is awaited.
class FixedAttributes : public CustomAttributesProvider {
 public:
  explicit FixedAttributes(CustomAttributes a) : a_(std::move(a)) {}
  CustomAttributes Get() const override { return a_; }

 private:
  CustomAttributes a_;
};

// Filled from the server's tasks while the test reads it, hence the lock. Events returns a copy,
// so a test can inspect it without holding the lock.
class RecordingSink : public ErrorSink {
 public:
  void Enqueue(ErrorEvent e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<ErrorEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;  // guards events_
  std::vector<ErrorEvent> events_;
};

// A body of n bytes made as it is read.
class GeneratedBody : public base::ReadCloser {
 public:
  // n must not be negative: the end is recognised only when left_ is exactly zero.
  explicit GeneratedBody(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) return base::ErrEOF();
    // Compared as 64-bit signed values, then narrowed, so the result never exceeds the buffer. A
    // body of 10 read with a 4-byte buffer gives 4, 4, 2, and the end only on the fourth call.
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(p, 'x', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  int64_t left_;
};

// The process's peak resident memory in KiB.
int64_t PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The prefix is six characters long. stoll skips the padding after it and stops at the unit,
    // so "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A status of 0 means no HTTP answer came back; body then holds the error's message.
struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// The parameter picks the transport on both sides of the agent: true for unix sockets, false for
// TCP.
class ChainTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = GetParam() ? es::Server::StartUnix() : es::Server::StartTCP();
    // A failed assertion leaves SetUp at once but TearDown still runs, which is why TearDown tests
    // server_ before using it.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engine_srv_ = std::move(*s);
    engine_ = es::Engine::Install(*engine_srv_);

    auto attrs = NewCompoundCustomAttributesProvider(
        {std::make_shared<FixedAttributes>(CustomAttributes{.QXCProject = {"proj", "https://example.com/proj"}})});
    // The steps share sink_, freeze_ and notified_ with the fixture. With 2 given to the routing
    // step, the tests expect slot 1 to be served and slot 5 to be refused.
    auto chain = NewMiddlewareChain({
        lease::NewRoutingContextMiddleware(2),
        NewLeaseConservationMiddleware(),
        AttributesAddingMiddleware(attrs, nullptr),
        NewErrorMiddleware(sink_, logs::Slog()),
        FreezeMiddleware(freeze_, [this](std::string n) { notified_.Send(std::move(n)).Ignore(); }),
        NewDetachedContainersMiddleware(),
        NewInfoMiddleware([](engine::api::types::system::Info i) {
          i.ServerVersion = "qv-" + i.ServerVersion;
          return i;
        }),
        // The runtime's chain.
        BlockFileSystemAccessMiddleware(logs::Slog()),
    });
    server_ = std::make_unique<base::http::Server>(chain(es::Forwarder(*engine_srv_)));
    // Port 0 lets the system pick a free port, so the usable address is known only from the
    // listener afterwards.
    auto l = GetParam() ? base::net::ListenUnix(dir_.Path("agent.sock")) : base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    addr_ = (*l)->Address();
    // Serve blocks until the server is closed, so it gets a task of its own. The task keeps its
    // own copy of the listener pointer because the local one ends with SetUp.
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });

    base::http::TransportOptions o;
    if (GetParam()) {
      std::string path = addr_;
      // Ignores the address it is asked for and always dials the socket, so the host name in a
      // unix-mode URL serves only to make the URL well formed.
      o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
        return base::net::DialUnix(ctx, path);
      };
    }
    client_ = base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
  }

  void TearDown() override {
    // Closing comes first because it makes Serve return; waiting first would hang. The wait then
    // keeps the task from using the fixture after it is destroyed.
    if (server_) server_->Close().Ignore();
    serving_.Wait();
  }

  std::string Host() const { return (GetParam() ? "unix://" : "tcp://") + addr_; }
  std::string URL(const std::string& target) const {
    return (GetParam() ? "http://agent" : "http://" + addr_) + target;
  }

  Answer Call(const std::string& method, const std::string& target, std::string body = "") {
    auto req = base::http::NewRequest(base::Background(), method, URL(target),
                                      body.empty() ? nullptr : base::http::StringBody(std::move(body)));
    if (!req) return {0, req.error().Message()};
    (*req)->header.Set("Content-Type", "application/json");
    auto resp = client_.Do(*req);
    if (!resp) return {0, resp.error().Message()};
    // The body is read to its end before it is closed. If reading fails, the status is kept and
    // the error text takes the body's place.
    auto all = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return {(*resp)->status, all ? *all : "read failed: " + all.error().Message(), (*resp)->header};
  }

  std::vector<es::RecordedRequest> Creates() const { return engine_srv_->RequestsTo("/containers/create"); }

  testing::support::TempDir dir_{"chain_test"};
  // Declared before server_, so it is destroyed after it: the forwarder in that server's chain is
  // built on this object.
  std::unique_ptr<es::Server> engine_srv_;
  std::shared_ptr<es::Engine> engine_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Atomic because a test flips it while a request is being held on another task.
  std::shared_ptr<std::atomic<bool>> freeze_ = std::make_shared<std::atomic<bool>>(false);
  // Buffered, so the freeze callback can leave a notice without waiting for a reader.
  base::Chan<std::string> notified_ = base::MakeChan<std::string>(8);
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string addr_;
  base::http::Client client_;
};

INSTANTIATE_TEST_SUITE_P(Listeners, ChainTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

TEST_P(ChainTest, AnInactiveSlotIsAnswered410) {
  auto a = Call("GET", "/5/_ping");
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, "This context is inactive");
  // Checked before the next call, because recorded requests accumulate. It also makes index 0
  // below the slot 1 ping, which arrives without its slot prefix.
  EXPECT_TRUE(engine_srv_->Requests().empty());
  EXPECT_EQ(Call("GET", "/1/_ping").status, 200);
  EXPECT_EQ(engine_srv_->Requests().at(0).path, "/_ping");
}

TEST_P(ChainTest, CreatesReachTheEngineLabelledWithEveryOtherMemberIntact) {
  // The numbers are chosen to expose a decode and re-encode: 2.50 could come back as 2.5, and 2 to
  // the power 60 in exponent form.
  const std::string body =
      R"({"Image":"alpine","Labels":{},"Unknown":{"nested":[1,2.50]},"Big":1152921504606846976,"HostConfig":{}})";
  auto a = Call("POST", "/v1.44/containers/create?name=web", body);
  ASSERT_EQ(a.status, 201) << a.body;
  auto creates = Creates();
  ASSERT_EQ(creates.size(), 1u);
  const std::string& got = creates[0].body;
  EXPECT_NE(got.find(R"("Unknown":{"nested":[1,2.50]})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("Big":1152921504606846976)"), std::string::npos) << got;
  // The added labels lengthen the body, so the client's original length would no longer fit it.
  EXPECT_EQ(creates[0].header.Get("Content-Length"), std::to_string(got.size()));
  auto cs = engine_->Containers();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].labels["cloud.quorvane.qxc.project.key"], "proj");
  EXPECT_EQ(cs[0].labels["cloud.quorvane.qxc.project.url"], "https://example.com/proj");
}

TEST_P(ChainTest, AFrozenStopIsHeldUntilReleased) {
  std::string id = engine_->AddContainer({.image = "redis:7", .state = "running"});
  freeze_->store(true);
  auto done = base::MakeChan<Answer>(1);
  // The call blocks for as long as the stop is held, so it runs beside the test. The channel has
  // room for one answer, letting the task finish even if nobody receives it.
  base::Go([&, done] { done.Send(Call("POST", "/containers/" + id + "/stop")).Ignore(); });
  // This wait is the synchronisation point: once the notice arrives, the request is known to be in
  // the freeze step, so the checks below cannot pass merely because it has not arrived yet.
  auto note = notified_.Recv();
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, R"({"message":"Container ')" + id.substr(0, 12) + R"(' with image 'redis:7' is frozen"})");
  // Held: the stop has not reached the engine.
  EXPECT_TRUE(engine_srv_->RequestsTo("/containers/" + id + "/stop").empty());
  EXPECT_EQ(engine_->Containers().at(0).state, "running");
  // Clearing the flag is enough: the same held request goes on to the engine, with no second call
  // from the client.
  freeze_->store(false);
  auto a = done.Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(engine_->Containers().at(0).state, "exited");
}

TEST_P(ChainTest, ASecondDetachedCreateReusesTheRunningContainer) {
  const std::string body =
      R"({"Image":"kelmo:1","Labels":{"com.quorvane.desktop.detached":"true","org.quorvane.sessionId":"s1"},"HostConfig":{}})";
  auto first = Call("POST", "/containers/create", body);
  ASSERT_EQ(first.status, 201) << first.body;
  auto cs = engine_->Containers();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].labels.count("org.quorvane.sessionId"), 0u);
  EXPECT_EQ(cs[0].labels["org.quorvane.container.hash"].size(), 64u);
  EXPECT_NE(cs[0].create_body.find(R"("AutoRemove":true)"), std::string::npos) << cs[0].create_body;
  EXPECT_EQ(Call("POST", "/containers/" + cs[0].id + "/start").status, 204);
  // Started again: the engine says 304, the client sees 200.
  EXPECT_EQ(Call("POST", "/containers/" + cs[0].id + "/start").status, 200);

  // Differs from the first body only in the session id, so the match must not depend on the
  // session.
  const std::string other_session =
      R"({"Image":"kelmo:1","Labels":{"com.quorvane.desktop.detached":"true","org.quorvane.sessionId":"s2"},"HostConfig":{}})";
  auto second = Call("POST", "/containers/create", other_session);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, R"({"Id":")" + cs[0].id + R"(","Warnings":["QXD={\"detached\": true}"]})" "\n");
  EXPECT_EQ(engine_->Containers().size(), 1u);
  // Still one create at the engine: the second 201 was answered by the agent with the first
  // container's id.
  EXPECT_EQ(Creates().size(), 1u);
}

TEST_P(ChainTest, ABindOfABlockedHostFolderIsRefused) {
  // The message must name the second bind, not the socket listed before it.
  auto a = Call("POST", "/containers/create",
                R"({"Image":"alpine","HostConfig":{"Binds":["/var/run/velkor.sock:/s","/Users/me/project:/src"]}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "Access to the filesystem is forbidden. Attempted to mount '/Users/me/project'. Set "
            "'com.quorvane.allow-filesystem-access' label to 'true' to force it.");
  EXPECT_TRUE(Creates().empty());
}

TEST_P(ChainTest, TerminateContainersRemovesTheFamilyButTheReaper) {
  engine_->AddContainer({.name = "a", .image = "x", .labels = {{"org.quorvane.session", "1"}}, .state = "running"});
  // Matches without a dot after "org.quorvane" and while exited, so neither the dot nor a running
  // state is required. The reaper also carries a matching label but is spared, and "com.quorvane"
  // is outside the family.
  engine_->AddContainer({.name = "b", .image = "x", .labels = {{"org.quorvaneX", "1"}}, .state = "exited"});
  engine_->AddContainer(
      {.name = "reaper", .image = "x", .labels = {{"org.quorvane.kelmo", "true"}, {"org.quorvane.x", "1"}}});
  engine_->AddContainer({.name = "other", .image = "x", .labels = {{"com.quorvane.desktop.detached", "1"}}});
  auto [removed, err] = TerminateContainers(base::Background(), Host());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(removed, 2);
  std::vector<std::string> left;
  for (const auto& c : engine_->Containers()) left.push_back(c.name);
  EXPECT_EQ(left, (std::vector<std::string>{"reaper", "other"}));
  for (const auto& r : engine_srv_->Requests()) {
    EXPECT_EQ(r.header.Get("X-QXC-Client-Internal-Call"), "true") << r.path;
  }
}

TEST_P(ChainTest, PullFailuresAreReportedAndInfoIsRewrittenInPlace) {
  engine_->FailPull("missing", 404);
  auto pull = Call("POST", "/v1.44/images/create?fromImage=missing&tag=1");
  EXPECT_EQ(pull.status, 404);
  // Read without waiting, so the event must be in the sink by the time the client has its answer.
  ASSERT_EQ(sink_->Events().size(), 1u);
  EXPECT_EQ(sink_->Events()[0].Type, "IMAGE_PULL");

  auto info = Call("GET", "/v1.44/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("ServerVersion":"qv-27.0.1")"), std::string::npos) << info.body;
  EXPECT_NE(info.body.find(R"("ExperimentalMember":{"kept":true})"), std::string::npos) << info.body;
  // The "qv-" prefix adds three bytes, so the header has to be recomputed for the rewritten body.
  EXPECT_EQ(info.header.Get("Content-Length"), std::to_string(info.body.size()));
}

TEST_P(ChainTest, AStreamedImageLoadPassesInConstantMemory) {
  constexpr int64_t kSize = int64_t{1} << 30;
  // Taken before the transfer because the peak only ever rises. The allowed growth, 64 MiB, is a
  // sixteenth of the 1 GiB sent.
  int64_t before = PeakRSSKiB();
  auto req = base::http::NewRequest(base::Background(), "POST", URL("/v1.44/images/load?quiet=1"),
                                    std::make_shared<GeneratedBody>(kSize), kSize);
  ASSERT_TRUE(req.ok());
  auto resp = client_.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ(engine_->LoadedBytes(), kSize);
  // Far less than the body: a copy of it anywhere on the way would show.
  EXPECT_LT(PeakRSSKiB() - before, 64 * 1024);
}

TEST_P(ChainTest, AttachIsRelayedBothWaysWithHalfClose) {
  std::string id = engine_->AddContainer({.image = "x", .state = "running"});
  auto conn = GetParam() ? base::net::DialUnix(base::Background(), addr_) : base::net::DialTCP(base::Background(), addr_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Write("POST /v1.44/containers/" + id +
                             "/attach?stream=1&stdin=1 HTTP/1.1\r\nHost: agent\r\nConnection: Upgrade\r\n"
                             "Upgrade: tcp\r\nContent-Length: 0\r\n\r\n")
                  .ok());
  // The answer's head, then the raw stream.
  std::string head;
  char c;
  // One byte at a time, so nothing of the raw stream after the blank line is swallowed with the
  // head.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = (*conn)->Read(&c, 1);
    ASSERT_TRUE(n.ok()) << head;
    head += c;
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ASSERT_TRUE((*conn)->Write("hello").ok());
  // Ends only the sending side. The engine echoes "hello" and adds "bye" once its input ends, so a
  // relay that closed both directions here would lose the "bye".
  ASSERT_TRUE((*conn)->CloseWrite().ok());
  auto rest = base::ReadAll(**conn);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(*rest, "hellobye");
}

}  // namespace
}  // namespace agent::velkor
