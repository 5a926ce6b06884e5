// The cloud lease actor from an obtained lease on, behind the lease
// manager's whole chain: the stand-in lease service hands out a worker that
// is a real sshd with the stand-in engine behind it; engine calls, published
// ports, the idle release, interrupts, connection failures and a runtime
// switch while a port is forwarded.
#include "agent/pkg/lease/manage/worker.h"
#include "testing/support/ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/filesync/client.h"
#include "agent/pkg/filesync/daemon.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/manage/cloud_runtime.h"
#include "agent/pkg/lease/manage/local_lease.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/sshworker/relay.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;
using ::testing::leaseservice::Answer;

constexpr auto kWait = 30s;

struct Reply {
  int status = 0;
  std::string body;
  base::http::Header header;
};

std::string LeaseBody(const std::string& id, const std::string& extension, const std::string& endpoint) {
  return R"({"id":")" + id + R"(","leaseExtensionEndpoint":")" + extension + R"(","connectEndpoints":[{"uri":")" +
         endpoint + R"("}]})";
}

using testing::support::ReadLine;

using testing::support::Refused;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engineSrv = std::move(*s);
    engine = es::Engine::Install(*engineSrv);
    auto kp = tunnel::NewKeyPair();
    ASSERT_TRUE(kp.ok()) << kp.error().Message();
    keys = *kp;
    auto w = ::testing::sshworker::SSHWorker::Start(
        {.authorized_key = keys.PublicKey.AuthorizedKey(), .engine_socket = engineSrv->Address()});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    worker = std::move(*w);
    auto l = ::testing::leaseservice::LeaseService::Start();
    ASSERT_TRUE(l) << l.error().Message();
    svc = std::move(*l);
  }

  // Each zone's next obtain answers a lease whose endpoint is the worker's
  // (or endpoint).
  void AddZones(int n, const std::string& endpoint = "") {
    for (int i = 0; i < n; ++i) {
      std::string zone = "z" + std::to_string(i);
      svc->AddZone(zone);
      std::string id = Lease(zone);
      svc->Script("POST", svc->LeasePath(zone),
                  {{.body = LeaseBody(id, svc->ExtensionEndpoint(id),
                                      endpoint.empty() ? "tcp://" + worker->Address() : endpoint)}});
    }
  }

  // Host keys are pinned per lease id: each fixture's workers have ids of their own.
  std::string Lease(const std::string& zone) const { return "w-" + zone + "-" + run; }

  void StartManager(config::AgentGlobalOptions conf = {}, std::vector<Option> more = {}) {
    conf.IdleTimeout = conf.IdleTimeout > base::Duration(0) ? conf.IdleTimeout : 3s;
    auto cloud = discovery::New(svc->DiscoveryURL(), logs::Slog(), rk.keeper);
    cloud->WithHTTPClient(base::http::Client());
    auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, rk.keeper);
    WorkerOptions wo{.syncClient = syncClient, .portsHost = es::kPublishIP, .engineClient = engineClient};
    wo.kitOptions.push_back([ka = keepAlive](rvsdk::connection::connectionConfig& c) {
      c.endpointTimeout = ka.endpoint > base::Duration(0) ? ka.endpoint : 60s;  // a loaded test machine
      c.keepAliveTimeout = ka.timeout;
      if (ka.interval > base::Duration(0)) c.keepAliveInterval = ka.interval;
    });
    std::vector<Option> opts{WithConfig(conf),
                             WithStore(state::NewStore({state::WithDir(dir.path())})),
                             WithKeys(keys),
                             WithDiscovery(cloud),
                             WithHandlerTimeout(120s),
                             WithRuntime("qxc", CloudRuntime(WorkerConnecting(wo)))};
    opts.insert(opts.end(), more.begin(), more.end());
    m = NewManager(client, logs::Slog(log), rk.keeper, std::move(opts));
    server = std::make_unique<base::http::Server>(m);
    auto ln = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    addr = (*ln)->Address();
    serving = base::Go([this, ln = *ln] { server->Serve(ln).Ignore(); });
  }

  // Slot 0's lease actor on its own, without a manager, its connecting
  // state the real one.
  auto SoloLeaseActor(const base::Context& mctx) {
    auto cloud = discovery::New(svc->DiscoveryURL(), logs::Slog(), rk.keeper);
    cloud->WithHTTPClient(base::http::Client());
    auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, rk.keeper);
    WorkerOptions wo{.portsHost = es::kPublishIP};
    wo.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
      c.endpointTimeout = 60s;
      c.keepAliveTimeout = 30s;
    });
    return NewState(CurrentContext(mctx, 0), logs::Slog(log), client, cloud, rk.keeper,
                    leasesOf(state::NewStore({state::WithDir(dir.path())})),
                    {.conf = {.IdleTimeout = 60s}, .keys = keys, .connecting = WorkerConnecting(wo)});
  }

  void TearDown() override {
    if (m) (void)m->Stop();
    if (server) server->Close().Ignore();
    serving.Wait();
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = base::http::NewRequest(base::Background(), method, "http://" + addr + target,
                                      body.empty() ? nullptr : base::http::StringBody(std::move(body)));
    if (!req) return {0, req.error().Message()};
    (*req)->header.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) (*req)->header.Set(k, v);
    auto resp = http.Do(*req);
    if (!resp) return {0, resp.error().Message()};
    auto all = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return {(*resp)->status, all ? *all : "", (*resp)->header};
  }

  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& r : log->Records()) {
      if (r.message != "State transition") continue;
      if (auto to = logs::Find(r, "to")) out.push_back(to->Text());
    }
    return out;
  }
  size_t Count(const std::string& title) const {
    auto t = Titles();
    return static_cast<size_t>(std::count(t.begin(), t.end(), title));
  }
  // Waits until title has been entered n times; gives the time it took.
  std::optional<base::Duration> WaitTitle(const std::string& title, size_t n = 1) const {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + kWait) {
      if (Count(title) >= n) return std::chrono::steady_clock::now() - start;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Whether title is entered within limit.
  bool WaitTitleWithin(const std::string& title, base::Duration limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Count(title) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return Count(title) > 0;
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
    auto started = Call("POST", "/v1.44/containers/" + name + "/start");
    EXPECT_EQ(started.status, 204) << started.body;
    return port;
  }

  ::testing::support::TempDir dir{"worker_test"};
  std::unique_ptr<es::Server> engineSrv;
  std::shared_ptr<es::Engine> engine;
  tunnel::KeyPair keys;
  std::unique_ptr<::testing::sshworker::SSHWorker> worker;
  std::unique_ptr<::testing::leaseservice::LeaseService> svc;
  ::testing::leaseservice::RecordingKeeper rk;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  std::shared_ptr<Manager> m;
  std::unique_ptr<base::http::Server> server;
  base::Task serving;
  std::string addr;
  base::http::Client http;
  std::string run = base::NewUUIDv4().substr(0, 8);
  // The active state's engine client builder (empty: the real one).
  std::function<base::Result<std::shared_ptr<engine::client::Client>>(const std::vector<engine::client::Opt>&)>
      engineClient;
  // The SSH keep-alive: the interval (0: the kit's) and how long an answer may take.
  struct {
    base::Duration interval{0};
    base::Duration timeout = 30s;
    base::Duration endpoint{0};  // the connect limit per endpoint (0: a minute)
  } keepAlive;
  std::function<std::shared_ptr<filesync::SyncClient>()> syncClient;
};

TEST_F(WorkerTest, CallsAndPublishedPortsReachTheWorkersEngineAndTheWorkerGoesAfterTheIdleTimeOut) {
  AddZones(1);
  StartManager();
  int port = StartWeb("web");
  ASSERT_TRUE(rk.WaitFor<EngineStartedAction>(1));
  EXPECT_EQ(rk.All<EngineStartedAction>()[0].LeaseID, Lease("z0"));
  Reply list = Call("GET", "/containers/json");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header.Get(velkor::kLeaseIDHeader), Lease("z0"));
  EXPECT_NE(list.body.find("\"PublicPort\":" + std::to_string(port)), std::string::npos) << list.body;
  {
    // An open forwarded connection keeps the worker past the idle time-out.
    auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(ReadLine(**c), "hello from web\n");
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(Count("idle"), 1u) << "released while a forwarded connection was open";
    (*c)->Close().Ignore();
  }
  auto released = WaitTitle("idle", 2);
  ASSERT_TRUE(released);
  EXPECT_GE(*released, 2s);  // the configured 3 s, not the diagnosis second
  EXPECT_TRUE(rk.WaitFor<EngineStoppingAction>(1));
  EXPECT_TRUE(testing::support::RefusedWithin(port, std::chrono::seconds(10)));
  // The release's passivation follows its engine stop; wait for it rather
  // than read the list the moment the stop is seen.
  auto releasedLease = [&] {
    for (const auto& p : rk.All<broker::PassivationAction>())
      if (p.PreviousLeaseID == Lease("z0")) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; !releasedLease() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(releasedLease()) << "no passivation names the released lease";
}

TEST_F(WorkerTest, AWorkerServingOnlyDiagnosisCallsGoesAfterOneSecond) {
  AddZones(1);
  StartManager({.IdleTimeout = 60s});
  Reply ping = Call("GET", "/_ping", "", {{lease::kSelfDiagnosisHeader, "true"}});
  EXPECT_EQ(ping.status, 200) << ping.body;
  auto released = WaitTitle("idle", 2);
  ASSERT_TRUE(released) << "still active long after the diagnosis call";
  EXPECT_LT(*released, 20s);
}

// Diagnosis create, the agent's own read (ps, inspect, logs: internal, not
// a diagnosis), diagnosis create: the read makes the idle time-out the
// configured one. With one slot the read takes the active slot's direct
// route; with two, the router and the actor.
class InternalCallTest : public WorkerTest, public ::testing::WithParamInterface<int> {};

TEST_P(InternalCallTest, AnInternalCallBetweenDiagnosisCallsKeepsTheWorkerForTheIdleTimeOut) {
  const int slots = GetParam();
  AddZones(1);
  StartManager({.IdleTimeout = 60s}, {WithCapacity(slots)});
  const std::vector<std::pair<std::string, std::string>> diagnosis{{lease::kSelfDiagnosisHeader, "true"}};
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}", diagnosis).status, 201);
  if (slots == 1) {
    bool routed = false;
    for (auto until = std::chrono::steady_clock::now() + kWait; !routed && std::chrono::steady_clock::now() < until;) {
      routed = m->slots[0].load() != nullptr;
      if (!routed) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(routed) << "no direct route";
  }
  ASSERT_EQ(Call("GET", "/containers/json").status, 200);
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}", diagnosis).status, 201);
  std::this_thread::sleep_for(4s);
  // Each slot entered idle once, at its start.
  EXPECT_EQ(Count("idle"), static_cast<size_t>(slots)) << "released a diagnosis second after the last call: "
                               << ::testing::PrintToString(Titles());
}

INSTANTIATE_TEST_SUITE_P(Routes, InternalCallTest, ::testing::Values(1, 2));

// A slot's lease actor on its own, its connecting state the real one.
TEST_F(WorkerTest, AnAnswerOfAnAbandonedConnectionAttemptIsIgnored) {
  AddZones(1);
  auto [mctx, cancel] = base::WithCancel(base::Background());
  actor::System sys;
  auto producer = SoloLeaseActor(mctx);
  auto ref = sys.SpawnPrefix(actor::Props::FromProducer(producer).WithReceiverMiddleware(Logged(logs::Slog(log))),
                             "lease-0");
  // The worker hangs: the handshake waits in connecting.
  ASSERT_FALSE(worker->Stop());
  auto call = sys.Request(ref, HandlerRequest{.ctx = mctx}, 60s);
  ASSERT_TRUE(WaitTitle("obtained"));
  std::this_thread::sleep_for(200ms);
  // As an attempt that was given up on would answer, late.
  sys.Send(ref, ConnectionFailed(base::New("ssh client creation: context canceled")));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(worker->Continue());
  auto reply = call.Wait();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(handlerOf(*reply));
  ASSERT_TRUE(WaitTitle("active")) << ::testing::PrintToString(Titles());
  EXPECT_EQ(Count("idle:connection:retry"), 0u) << ::testing::PrintToString(Titles());
  ASSERT_FALSE(sys.PoisonWait(ref, 10s));
  cancel();
}

TEST_F(WorkerTest, AWorkerLostMidLeaseIsReleasedAndTheNextCallObtainsAFreshOne) {
  auto second = ::testing::sshworker::SSHWorker::Start(
      {.authorized_key = keys.PublicKey.AuthorizedKey(), .engine_socket = engineSrv->Address()});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  svc->AddZone("z0");
  const std::string first = Lease("z0"), fresh = Lease("z0") + "-2";
  svc->Script("POST", svc->LeasePath("z0"),
              {{.body = LeaseBody(first, svc->ExtensionEndpoint(first), "tcp://" + worker->Address())},
               {.body = LeaseBody(fresh, svc->ExtensionEndpoint(fresh), "tcp://" + (*second)->Address())}});
  // Ten unanswered keep-alives in a row, some seconds, end the connection.
  keepAlive = {.interval = 200ms, .timeout = 300ms};
  StartManager({.IdleTimeout = 60s});
  Reply created = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header.Get(velkor::kLeaseIDHeader), first);
  // The worker hangs mid-lease: its keep-alives go unanswered.
  ASSERT_FALSE(worker->Stop());
  ASSERT_TRUE(WaitTitle("idle:disconnected")) << ::testing::PrintToString(Titles());
  EXPECT_TRUE(rk.WaitFor<EngineStoppingAction>(1));
  Reply again = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.header.Get(velkor::kLeaseIDHeader), fresh);
  ASSERT_FALSE(worker->Continue());
}

// The worker drops the connection (its sshd process for it is killed). The
// agent learns of it from the connection itself, with no keep-alive due for
// an hour: the calls after the drop wait while the slot connects again to
// the same worker, and none fails.
TEST_F(WorkerTest, CallsAfterTheWorkerDropsTheConnectionWaitForTheSlotToReconnect) {
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  const Answer same{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())};
  svc->Script("POST", svc->LeasePath("z0"), {same, same});
  keepAlive = {.interval = std::chrono::hours(1), .timeout = 30s};
  StartManager({.IdleTimeout = 60s});
  Reply created = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(rk.WaitFor<EngineStartedAction>(1));
  auto tun = std::dynamic_pointer_cast<tunnel::sshTunnel>(rk.All<EngineStartedAction>()[0].Dialer);
  ASSERT_TRUE(tun);
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !m->slots[0].load() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(m->slots[0].load()) << "no direct route";

  ASSERT_FALSE(worker->CutConnections());
  // The agent's side of the connection has seen the end.
  base::Select(base::OnRecv(tun->sshClient->Done(), [](std::optional<base::Unit>) {}),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(tun->sshClient->Done().Closed());
  // A read as well: it lists what the worker holds, not an idle slot's nothing.
  Reply list = Call("GET", "/containers/json");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header.Get(velkor::kLeaseIDHeader), id) << list.body;
  for (int i = 0; i < 5; ++i) {
    Reply r = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
    EXPECT_EQ(r.status, 201) << "call " << i << ": " << r.body;
    EXPECT_EQ(r.header.Get(velkor::kLeaseIDHeader), id) << "call " << i;
  }
  EXPECT_EQ(Count("idle:disconnected"), 1u) << ::testing::PrintToString(Titles());
  EXPECT_TRUE(rk.WaitFor<EngineStartedAction>(2));
  EXPECT_EQ(svc->Requests("POST", svc->LeasePath("z0")).size(), 2u);
}

// The worker hangs under an event stream that has had its answer: a quiet
// stream is no call waiting, and the worker is kept through unanswered
// keep-alives. A call that then waits for its answer gives it up at the
// first keep-alive it leaves unanswered, and the stream ends.
TEST_F(WorkerTest, AWorkerThatHangsIsGivenUpAtItsFirstUnansweredKeepAliveOnceACallWaitsForItsAnswer) {
  AddZones(1);
  keepAlive = {.interval = 200ms, .timeout = 2s};
  StartManager({.IdleTimeout = 60s});
  Reply created = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  auto events = base::MakeChan<Reply>(1);
  auto answered = base::MakeChan<base::Unit>(1);
  auto [ectx, leave] = base::WithCancel(base::Background());
  base::Task waiting = base::Go([this, events, answered, ectx = ectx] {
    Reply out;
    auto req = base::http::NewRequest(ectx, "GET", "http://" + addr + "/events", nullptr);
    if (!req) return;
    auto resp = http.Do(*req);
    if (resp) {
      (void)answered.TrySend(base::Unit{});
      out.status = (*resp)->status;
      auto all = base::ReadAll(*(*resp)->body);
      (*resp)->body->Close().Ignore();
    }
    (void)events.TrySend(out);
  });
  base::Cleanup joined([&, leave = leave] {
    leave();
    waiting.Wait();
  });
  for (auto until = std::chrono::steady_clock::now() + kWait;
       engine->EventStreams() < 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(engine->EventStreams(), 1) << "the event stream did not start";
  // The stream's answer has to be back: until then it is a call waiting.
  bool gotAnswer = false;
  base::Select(base::OnRecv(answered, [&](std::optional<base::Unit> u) { gotAnswer = u.has_value(); }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(gotAnswer) << "the event stream got no answer";
  // So has the port sync's first list (a call that waits too): a call made
  // after it reached the engine comes back behind its answer.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       engineSrv->RequestsTo("/containers/json").empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(engineSrv->RequestsTo("/containers/json").empty()) << "the port sync listed nothing";
  ASSERT_EQ(Call("GET", "/_ping").status, 200);

  ASSERT_FALSE(worker->Stop());
  base::Cleanup resumed([&] { (void)worker->Continue(); });
  // Several keep-alive attempts' time with only the stream open.
  EXPECT_FALSE(WaitTitleWithin("idle:disconnected", 7s)) << "a quiet stream was taken for a waiting call";
  auto waitingCall = base::Go([this] { (void)Call("GET", "/containers/json"); });
  base::Cleanup callEnded([&] { waitingCall.Wait(); });
  ASSERT_TRUE(WaitTitle("idle:disconnected")) << ::testing::PrintToString(Titles());
  std::string failure;
  for (const auto& r : log->Records()) {
    auto type = logs::Find(r, "type");
    if (r.message != "Received message" || !type || type->Text() != "manage::ConnectionFailed") continue;
    if (auto msg = logs::Find(r, "msg")) failure = msg->Text();
  }
  EXPECT_NE(failure.find("All attempts fail:\n#1: keepalive request failed: timed out after 2s"), std::string::npos)
      << failure;
  // Given up at the attempt the call waited through, not after ten.
  EXPECT_EQ(failure.find("\n#10: "), std::string::npos) << failure;
  std::optional<Reply> ended;
  base::Select(base::OnRecv(events, [&](std::optional<Reply> r) { ended = r; }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  EXPECT_TRUE(ended.has_value()) << "the waiting call was not ended";
}

// An upload over a slow uplink (what a copy into a container sends): the
// keep-alive's answer queues behind its bytes for longer than ten attempts
// take, while the call is under way. The worker is kept and the upload
// reaches its engine whole.
TEST_F(WorkerTest, AnUploadOverASlowUplinkReachesTheEngineAndTheWorkerIsKept) {
  constexpr size_t kUpload = 4 << 20;
  engineSrv->Handle("PUT", "/containers/{id}/archive", [](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = base::ReadAll(*r.body);
    w.WriteHeader(body && body->size() == kUpload ? 200 : 400);
  });
  auto relay = ::testing::sshworker::Relay::Start(worker->Address(), {.up_rate = 128 << 10});
  ASSERT_TRUE(relay) << relay.error().Message();
  AddZones(1, "tcp://" + (*relay)->Address());
  keepAlive = {.interval = 200ms, .timeout = 2s};
  StartManager({.IdleTimeout = 60s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  Reply put = Call("PUT", "/containers/c1/archive?path=/tmp", std::string(kUpload, 'x'),
                   {{"Content-Type", "application/x-tar"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Count("idle:disconnected"), 0u) << ::testing::PrintToString(Titles());
  EXPECT_EQ(svc->Requests("POST", svc->LeasePath("z0")).size(), 1u);
}

// The connection keeps ending 1.5 s after it opens, and no call comes:
// the slot lets the worker go and obtains nothing more. A call that comes
// then gets the same worker back.
TEST_F(WorkerTest, AConnectionThatKeepsEndingObtainsOnlyForACall) {
  auto relay = ::testing::sshworker::Relay::Start(worker->Address(), {.cut_after = 1500ms});
  ASSERT_TRUE(relay) << relay.error().Message();
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  const Answer same{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + (*relay)->Address())};
  svc->Script("POST", svc->LeasePath("z0"), std::vector<Answer>(20, same));
  keepAlive = {.interval = 200ms, .timeout = 5s};
  StartManager({.IdleTimeout = 60s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  ASSERT_TRUE(WaitTitle("idle:disconnected")) << ::testing::PrintToString(Titles());
  // Four more cuts' worth of time with no call.
  EXPECT_FALSE(svc->WaitRequests("POST", svc->LeasePath("z0"), 2, 6s))
      << svc->Requests("POST", svc->LeasePath("z0")).size() << " obtains without a call";
  EXPECT_EQ((*relay)->Accepted(), 1);
  Reply again = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.header.Get(velkor::kLeaseIDHeader), id);
  EXPECT_EQ(svc->Requests("POST", svc->LeasePath("z0")).size(), 2u);
}

// The slot's worker hangs and cannot be connected to again: a call that
// waits on it is answered within the bound with a 503 that says so, and
// the lease is not terminated. When the worker comes back, the next call
// is served by the same lease.
TEST_F(WorkerTest, AStalledCachedWorkerIsToldUnreachableWithinTheBoundAndKeepsItsLease) {
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  const Answer same{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())};
  svc->Script("POST", svc->LeasePath("z0"), std::vector<Answer>(10, same));
  keepAlive = {.interval = 1s, .timeout = 2s, .endpoint = 5s};
  StartManager({.IdleTimeout = 60s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  ASSERT_FALSE(worker->Stop());
  base::Cleanup resumed([&] { (void)worker->Continue(); });
  // The first call waits on the hung connection, which is given up on; the
  // second waits on a reconnect that cannot be made.
  auto start = std::chrono::steady_clock::now();
  Reply first = Call("GET", "/containers/json");
  EXPECT_EQ(first.status, 503) << first.body;
  Reply second = Call("GET", "/containers/json");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_NE(second.body.find("the worker " + id + " cannot be reached"), std::string::npos) << second.body;
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(svc->Requests("DELETE", "/lease/" + id).empty()) << "the cached worker was terminated";
  ASSERT_FALSE(worker->Continue());
  // Calls right after a failed attempt are told at once, and start the next.
  Reply back;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    back = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
    if (back.status != 503) break;
  }
  EXPECT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(back.header.Get(velkor::kLeaseIDHeader), id);
  EXPECT_TRUE(svc->Requests("DELETE", "/lease/" + id).empty()) << "the cached worker was terminated";
}

// A call whose answer the engine has not begun when the worker's
// connection is cut: the client gets a gateway failure that says the
// connection to the worker ended.
TEST_F(WorkerTest, ACallWaitingForItsAnswerWhenItsWorkerIsCutIsToldTheConnectionEnded) {
  auto arrived = base::MakeChan<base::Unit>(1);
  auto [hctx, release] = base::WithCancel(base::Background());
  engineSrv->Handle("POST", "/containers/{id}/wait", [arrived, hctx = hctx](base::http::ResponseWriter& w,
                                                                           base::http::Request& r) {
    (void)arrived.TrySend(base::Unit{});
    base::Select(base::OnDone(hctx), base::OnDone(r.ctx));
    w.WriteHeader(200);
  });
  AddZones(1);
  StartManager({.IdleTimeout = 60s});
  Reply created = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  auto answers = base::MakeChan<Reply>(1);
  base::Task waiting = base::Go([this, answers] { (void)answers.TrySend(Call("POST", "/containers/c1/wait")); });
  base::Cleanup joined([&, release = release] {
    release();
    waiting.Wait();
  });
  bool reached = false;
  base::Select(base::OnRecv(arrived, [&](std::optional<base::Unit>) { reached = true; }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(reached) << "the call did not reach the engine";

  ASSERT_FALSE(worker->CutConnections());
  std::optional<Reply> got;
  base::Select(base::OnRecv(answers, [&](std::optional<Reply> r) { got = r; }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(got.has_value()) << "the waiting call was not answered";
  EXPECT_EQ(got->status, 503) << got->body;
  EXPECT_NE(got->body.find("the connection to the worker ended"), std::string::npos) << got->body;
  EXPECT_EQ(got->header.Get(velkor::kLeaseIDHeader), "") << got->body;
}

// A switch while each slot waits in another state: finding a zone, being
// given a worker, connecting to it. Every held call is answered, and calls
// after the switch reach the new runtime.
TEST_F(WorkerTest, ASwitchAnswersTheCallsHeldInDiscoveryObtainingAndConnecting) {
  svc->AddZone("z0");
  const std::string hanging = Lease("z0");
  svc->Script("POST", svc->LeasePath("z0"),
              {{.body = LeaseBody(hanging, svc->ExtensionEndpoint(hanging), "tcp://" + worker->Address())},
               {.body = LeaseBody(hanging + "-2", svc->ExtensionEndpoint(hanging + "-2"), "tcp://" + worker->Address()),
                .delay = 60s}});
  StartManager({.IdleTimeout = 60s}, {WithCapacity(3)});
  ASSERT_FALSE(worker->Stop());  // slot 2 hangs connecting
  struct Held {
    int slot;
    const char* waitsIn;
  };
  std::vector<base::Chan<Reply>> answers;
  auto call = [&](int slot) {
    auto out = base::MakeChan<Reply>(1);
    base::Go([this, slot, out] {
      auto start = std::chrono::steady_clock::now();
      Reply r = Call("POST", "/" + std::to_string(slot) + "/containers/create", "{\"Image\":\"alpine\"}");
      if (std::chrono::steady_clock::now() - start > 30s) r.status = -2;
      out.Send(r).Ignore();
    });
    answers.push_back(out);
  };
  call(2);
  ASSERT_TRUE(WaitTitle("obtained"));
  call(1);  // its worker comes a minute later
  ASSERT_TRUE(WaitTitle("discovered", 2));
  svc->SetPingDelay("z0", 60s);
  call(0);  // its zone answers a minute later
  ASSERT_TRUE(WaitTitle("discovery", 3));
  std::this_thread::sleep_for(200ms);

  auto local = es::Server::StartUnix();
  ASSERT_TRUE(local.ok());
  auto localEngine = es::Engine::Install(**local);
  const std::string localID = LocalLeaseID("default", m->store->InstallationID());
  m->SwitchToRuntime("local", "default", "unix://" + (*local)->Address());
  for (size_t i = 0; i < answers.size(); ++i) {
    std::optional<Reply> r;
    base::Select(base::OnRecv(answers[i], [&](std::optional<Reply> v) { r = v; }),
                 base::OnDone(base::WithTimeout(base::Background(), 40s).first));
    ASSERT_TRUE(r.has_value()) << "call " << i << " got no answer";
    if (r->header.Get(velkor::kLeaseIDHeader) == localID) continue;
    EXPECT_EQ(r->status, 502) << "call " << i << ": " << r->body;
    EXPECT_EQ(r->body, "Worker is stopping\n") << "call " << i;
  }
  Reply after;
  for (int i = 0; i < 200; ++i) {
    after = Call("POST", "/1/containers/create", "{\"Image\":\"alpine\"}");
    if (after.header.Get(velkor::kLeaseIDHeader) == localID) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.header.Get(velkor::kLeaseIDHeader), localID) << after.status << " " << after.body;
  ASSERT_FALSE(worker->Continue());
}

// Bind mounts through a worker with the file-sync engine: the sessions of
// the worker's lease id are paused when it is released and resumed when
// the same worker is connected again.
// The file-sync daemon of the test's bind mounts, until the returned
// clean-up (which stops the manager first: the actors' pauses use it).
class SyncDaemon {
 public:
  void Start(const testing::support::TempDir& dir,
             std::function<std::shared_ptr<filesync::SyncClient>()>& syncClient, std::shared_ptr<Manager>& m) {
    m_ = &m;
    // The worker runs on this machine: its session folders go to a folder
    // of the test's own, and its sync agent program is the build's.
    filesync::SetRemoteRootDir(dir.Path("worker/var/lib/velkor/qvsync"));
    filesync::SetDefaultStateDir(dir.Path("state/qvsync"));
    ::setenv("QVSYNC_AGENT_PATH", QVSYNC_AGENT_BINARY, 1);
    auto serving = base::MakeChan<bool>(1);
    auto d = filesync::NewDaemon({filesync::WithServing([serving] { (void)serving.TrySend(true); })});
    ASSERT_TRUE(d) << d.error().Message();
    daemon_ = std::move(*d);
    auto [dctx, dcancel] = base::WithCancel(base::Background());
    cancel_ = dcancel;
    running_ = base::Go([this, dctx = dctx] { EXPECT_FALSE(daemon_->Run(dctx)); });
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), 60s);
    bool up = false;
    base::Select(base::OnRecv(serving, [&](auto) { up = true; }), base::OnRecv(running_.Done(), [](auto) {}),
                 base::OnDone(wctx));
    ASSERT_TRUE(up) << "the file sync daemon did not serve";
    client = filesync::NewClient({filesync::WithDaemonEndpoint(daemon_->Endpoint())});
    syncClient = [c = client]() -> std::shared_ptr<filesync::SyncClient> { return c; };
  }
  ~SyncDaemon() {
    if (!cancel_) return;
    if (m_ && *m_) (void)(*m_)->Stop();
    cancel_();
    running_.Wait();
  }
  std::shared_ptr<filesync::Client> client;

 private:
  std::shared_ptr<Manager>* m_ = nullptr;
  std::unique_ptr<filesync::Daemon> daemon_;
  base::CancelFunc cancel_;
  base::Task running_;
};

TEST_F(WorkerTest, BindMountSessionsArePausedOnReleaseAndResumedOnConnect) {
  SyncDaemon sd;
  ASSERT_NO_FATAL_FAILURE(sd.Start(dir, syncClient, m));
  auto client = sd.client;

  // The same worker both times: the slot asks for its cached lease again.
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  Answer again{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())};
  svc->Script("POST", svc->LeasePath("z0"), {again, again});
  std::string host = dir.Path("host");
  std::filesystem::create_directories(host + "/A");
  std::ofstream(host + "/A/main.py") << "print('hi')\n";
  config::AgentGlobalOptions conf;
  conf.IdleTimeout = 2s;
  conf.BindMounts = {.Enabled = true, .AllowList = {host}};
  StartManager(conf);

  Reply created = Call("POST", "/containers/create",
                       R"({"Image":"alpine","HostConfig":{"Binds":[")" + host + R"(/A:/app"]}})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto paused = [&]() -> std::optional<bool> {
    auto sessions = client->ListSyncs(base::Background(), filesync::ForRemote(id));
    if (!sessions || sessions->size() != 1) return std::nullopt;
    return (*sessions)[0].paused;
  };
  ASSERT_EQ(paused(), std::optional<bool>(false)) << "no session of the lease";
  auto until = [&](bool want) {
    for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
      if (paused() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(WaitTitle("idle", 2)) << "not released";
  EXPECT_TRUE(until(true)) << "the released worker's session was not paused";
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  EXPECT_EQ(Count("active"), 2u);
  EXPECT_TRUE(until(false)) << "the session was not resumed on connect";
}

struct boom {
  static constexpr std::string_view kMessageName = "test::boom";
};

// A failure in the actor's turn restarts it: the old instance's worker
// engine is reported gone and its forwarded ports close before the fresh
// instance starts idle.
TEST_F(WorkerTest, ARestartedLeaseActorLetsGoOfItsActiveWorker) {
  AddZones(1);
  auto [mctx, cancel] = base::WithCancel(base::Background());
  actor::System sys;
  auto producer = SoloLeaseActor(mctx);
  auto props = actor::Props::FromProducer(producer)
                   .WithReceiverMiddleware(Logged(logs::Slog(log)))
                   .WithReceiverMiddleware([](actor::ReceiverFunc next) -> actor::ReceiverFunc {
                     return [next](actor::Context& ctx, const actor::Envelope& env) {
                       if (env.message.Is<boom>()) throw std::runtime_error("boom");
                       next(ctx, env);
                     };
                   });
  auto ref = sys.SpawnPrefix(props, "lease-0");
  auto reply = sys.Request(ref, HandlerRequest{.ctx = mctx}, 60s).Wait();
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_TRUE(WaitTitle("active"));
  ASSERT_TRUE(rk.WaitFor<EngineStartedAction>(1));
  sys.Send(ref, boom{});
  ASSERT_TRUE(WaitTitle("idle", 2)) << "not restarted: " << ::testing::PrintToString(Titles());
  EXPECT_TRUE(rk.WaitFor<EngineStoppingAction>(1, 5s)) << "the old instance's engine was never reported gone";
  ASSERT_FALSE(sys.PoisonWait(ref, 10s));
  cancel();
}

TEST_F(WorkerTest, AnInterruptInActiveStopsTheEngineAndTerminatesTheWorker) {
  AddZones(1);
  StartManager({.IdleTimeout = 60s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  m->Interrupt();
  ASSERT_TRUE(WaitTitle("idle:interrupted"));
  EXPECT_TRUE(rk.WaitFor<EngineStoppingAction>(1));
  EXPECT_TRUE(svc->WaitRequests("DELETE", "/lease/" + Lease("z0"), 1));
}

TEST_F(WorkerTest, TheSeventhConnectionFailureFailsTheActorUntilItsRestart) {
  auto closed = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed.ok());
  std::string dead = "tcp://" + (*closed)->Address();
  (*closed)->Close().Ignore();
  AddZones(7, dead);
  StartManager();
  Reply first = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body.rfind("Failed to get a worker: ssh client creation: ", 0), 0u) << first.body;
  EXPECT_EQ(first.body.find("restart in"), std::string::npos) << first.body;
  EXPECT_EQ(Count("idle:connection:retry"), 6u);
  EXPECT_EQ(Count("failed:connection"), 1u);
  // None of the workers it could not connect to is left running.
  auto obtained = rk.All<broker::ObtainedLeaseAction>();
  EXPECT_EQ(obtained.size(), 7u);
  auto terminated = [&](const std::string& id) { return !svc->Requests("DELETE", "/lease/" + id).empty(); };
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !std::all_of(obtained.begin(), obtained.end(), [&](const auto& o) { return terminated(o.LeaseID); }) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  for (const auto& o : obtained) EXPECT_TRUE(terminated(o.LeaseID)) << o.LeaseID << " was left running";
  Reply later = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  EXPECT_EQ(later.status, 500);
  EXPECT_NE(later.body.find(" (restart in "), std::string::npos) << later.body;
  size_t idles = Count("idle");
  ASSERT_TRUE(WaitTitle("idle", idles + 1)) << "not restarted";
}

TEST_F(WorkerTest, ASwitchToLocalClosesTheForwardedPortAndTheLocalEngineServes) {
  AddZones(1);
  StartManager({.IdleTimeout = 60s});
  int port = StartWeb("web");
  ASSERT_FALSE(Refused(port));
  auto local = es::Server::StartUnix();
  ASSERT_TRUE(local.ok());
  auto localEngine = es::Engine::Install(**local);
  localEngine->AddContainer({.name = "only-local"});
  m->SwitchToRuntime("local", "default", "unix://" + (*local)->Address());
  ASSERT_TRUE(rk.WaitFor<EngineStoppingAction>(1));
  bool closed = testing::support::RefusedWithin(port);
  EXPECT_TRUE(closed);
  Reply list;
  for (int i = 0; i < 200; ++i) {
    list = Call("GET", "/containers/json?all=1");
    if (list.body.find("only-local") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(list.body.find("only-local"), std::string::npos) << list.body;
}

}  // namespace
}  // namespace agent::lease::manage

namespace agent::lease::manage {
namespace {

TEST_F(WorkerTest, OneRegistryListAloneBuildsNoRegistryProxy) {
  AddZones(1);
  config::AgentGlobalOptions conf;
  conf.PrivateImageProxyConfig.PrivateRegistryUrls = {"https://registry.example"};
  StartManager(conf);
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  bool disabled = false, enabled = false;
  for (const auto& r : log->Records()) {
    disabled |= r.message == "Private registry proxying is disabled";
    enabled |= r.message == "Private registry proxying is enabled";
  }
  EXPECT_TRUE(disabled);
  EXPECT_FALSE(enabled);
}


// A part of the chain that cannot be built releases the worker and counts
// towards the retry limit, so that the slot ends in its failed state
// instead of connecting and releasing for ever.
TEST_F(WorkerTest, AChainThatCannotBeBuiltCountsTowardsTheRetryLimit) {
  // The same worker at each ask: every failure counted is the chain's.
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  svc->Script("POST", svc->LeasePath("z0"),
              std::vector<Answer>(8, Answer{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())}));
  config::AgentGlobalOptions conf;
  conf.PrivateImageProxyConfig.PrivateRegistryUrls = {"http://[::1"};
  conf.PrivateImageProxyConfig.AllowedImageNameGlobs = {"*"};
  StartManager(conf);
  Reply last;
  for (int i = 0; i < 30 && last.status != 500; ++i) last = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  EXPECT_EQ(last.status, 500) << ::testing::PrintToString(Titles());
  EXPECT_NE(last.body.find("registry proxy creation: "), std::string::npos) << last.body;
  EXPECT_EQ(Count("failed:connection"), 1u) << ::testing::PrintToString(Titles());
  EXPECT_EQ(Count("idle:disconnected"), 6u) << ::testing::PrintToString(Titles());
}

// As above for the engine client: one that cannot be built releases the
// worker and counts, so the slot does not connect and release for ever
// (here: until the service's answers with the worker run out).
TEST_F(WorkerTest, AnEngineClientThatCannotBeBuiltCountsTowardsTheRetryLimit) {
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  svc->Script("POST", svc->LeasePath("z0"),
              std::vector<Answer>(200, Answer{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())}));
  engineClient = [](const std::vector<engine::client::Opt>&) -> base::Result<std::shared_ptr<engine::client::Client>> {
    return base::New("unable to parse engine host");
  };
  StartManager();
  Reply last;
  for (int i = 0; i < 30 && last.status != 500; ++i) last = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
  EXPECT_EQ(last.status, 500) << ::testing::PrintToString(Titles());
  EXPECT_NE(last.body.find("engine client: unable to parse engine host"), std::string::npos) << last.body;
  EXPECT_EQ(Count("failed:connection"), 1u) << ::testing::PrintToString(Titles());
  EXPECT_EQ(Count("idle:disconnected"), 6u) << ::testing::PrintToString(Titles());
}

// After a cut, the reads of a poller (an IDE's container list) reconnect
// the worker, and it is held, extended and released as if it had not been
// cut: released one idle time-out after the last ordinary call, its lease
// extended again while it is connected. A read that comes once that time
// has passed gets the idle slot's answer and connects nothing.
struct CutCase {
  std::string name;
  base::Duration quiet;  // after the cut, before the reads start
  bool reconnects;
};
class CutTest : public WorkerTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, ReadsAfterACutHoldTheWorkerAsIfUncutAndItsLeaseIsExtended) {
  const CutCase& c = GetParam();
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  const Answer same{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())};
  svc->Script("POST", svc->LeasePath("z0"), {same, same, same});
  keepAlive = {.interval = std::chrono::hours(1), .timeout = 30s};
  StartManager({.IdleTimeout = 3s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  const auto lastCall = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->WaitHeld(1)) << "the lease was not extended";
  ASSERT_TRUE(rk.WaitFor<EngineStartedAction>(1));
  auto tun = std::dynamic_pointer_cast<tunnel::sshTunnel>(rk.All<EngineStartedAction>()[0].Dialer);
  ASSERT_TRUE(tun);
  ASSERT_FALSE(worker->CutConnections());
  base::Select(base::OnRecv(tun->sshClient->Done(), [](std::optional<base::Unit>) {}),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(tun->sshClient->Done().Closed());
  std::this_thread::sleep_for(c.quiet);

  // Reads every 200 ms: from the worker while it is held, then the idle
  // slot's empty list.
  std::vector<std::string> served;
  std::optional<base::Duration> releasedAfter;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    Reply r = Call("GET", "/containers/json");
    ASSERT_EQ(r.status, 200) << r.body;
    served.push_back(r.header.Get(velkor::kLeaseIDHeader));
    if (served.back().empty() && !releasedAfter) releasedAfter = std::chrono::steady_clock::now() - lastCall;
    if (releasedAfter && std::chrono::steady_clock::now() - lastCall > *releasedAfter + 1s) break;
    std::this_thread::sleep_for(200ms);
  }
  const size_t fromWorker = static_cast<size_t>(std::count(served.begin(), served.end(), id));
  const size_t extensions = svc->Requests("POST", svc->ExtensionPath(id)).size();
  std::printf("CUT %s: reads=%zu from_worker=%zu extensions=%zu released_after=%.3f s\n", c.name.c_str(),
              served.size(), fromWorker, extensions,
              releasedAfter ? std::chrono::duration<double>(*releasedAfter).count() : -1.0);
  ASSERT_TRUE(releasedAfter) << "reads alone kept the worker: " << ::testing::PrintToString(Titles());
  EXPECT_LT(*releasedAfter, 8s) << "the idle time-out is 3 s";
  EXPECT_TRUE(served.back().empty()) << "a read reached the worker after its release";
  EXPECT_EQ(svc->Held(), 0u) << "the released worker's lease is still extended";
  if (c.reconnects) {
    EXPECT_GT(fromWorker, 0u) << "no read reached the reconnected worker";
    EXPECT_EQ(extensions, 2u) << "the reconnected worker's lease was not extended";
    EXPECT_EQ(svc->Requests("POST", svc->LeasePath("z0")).size(), 2u);
  } else {
    EXPECT_EQ(fromWorker, 0u);
    EXPECT_EQ(svc->Requests("POST", svc->LeasePath("z0")).size(), 1u) << "a read asked for the worker again";
  }
  EXPECT_TRUE(svc->Requests("DELETE", "/lease/" + id).empty());
}

INSTANTIATE_TEST_SUITE_P(Reads, CutTest,
                         ::testing::Values(CutCase{"WithinTheIdleTime", 0s, true},
                                           CutCase{"OnceTheIdleTimeHasPassed", 3500ms, false}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return i.param.name; });

// The worker hangs under a call while a file-sync session of its bind
// mount is open: the call gets its answer once the keep-alive gives the
// connection up, well within the sessions' pause bound, and the session
// runs again over the next connection (its pause, made after the dead
// connection ended, does not undo the resume).
TEST_F(WorkerTest, AHungWorkerWithAFileSyncSessionAnswersTheCallAndTheSessionResumesOnReconnect) {
  SyncDaemon sd;
  ASSERT_NO_FATAL_FAILURE(sd.Start(dir, syncClient, m));
  svc->AddZone("z0");
  const std::string id = Lease("z0");
  const Answer same{.body = LeaseBody(id, svc->ExtensionEndpoint(id), "tcp://" + worker->Address())};
  svc->Script("POST", svc->LeasePath("z0"), {same, same, same});
  std::string host = dir.Path("host");
  std::filesystem::create_directories(host + "/A");
  std::ofstream(host + "/A/main.py") << "print('hi')\n";
  keepAlive = {.interval = 200ms, .timeout = 2s};
  config::AgentGlobalOptions conf;
  conf.IdleTimeout = 60s;
  conf.BindMounts = {.Enabled = true, .AllowList = {host}};
  StartManager(conf);
  Reply created = Call("POST", "/containers/create",
                       R"({"Image":"alpine","HostConfig":{"Binds":[")" + host + R"(/A:/app"]}})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto sessions = sd.client->ListSyncs(base::Background(), filesync::ForRemote(id));
  ASSERT_TRUE(sessions && sessions->size() == 1) << "no session of the lease";

  ASSERT_FALSE(worker->Stop());
  base::Cleanup resumed([&] { (void)worker->Continue(); });
  auto start = std::chrono::steady_clock::now();
  Reply call = Call("GET", "/containers/json");
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("HUNG call with a file-sync session: %.3f s status=%d\n", std::chrono::duration<double>(took).count(),
              call.status);
  EXPECT_GE(call.status, 502) << call.body;
  // The keep-alive gives up within a few seconds; the pause's bound is 10 s.
  EXPECT_LT(took, 8s) << call.body;
  ASSERT_FALSE(worker->Continue());
  Reply back;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    back = Call("POST", "/containers/create", "{\"Image\":\"alpine\"}");
    if (back.status == 201) break;
  }
  EXPECT_EQ(back.status, 201) << back.body;
  auto resumedSession = [&] {
    auto s = sd.client->ListSyncs(base::Background(), filesync::ForRemote(id));
    return s && s->size() == 1 && !(*s)[0].paused;
  };
  bool running = false;
  for (auto until = std::chrono::steady_clock::now() + kWait; !running && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    running = resumedSession();
  EXPECT_TRUE(running) << "the session was not resumed on the next connection";
}

struct CallSpec {
  std::string method = "GET", target = "/containers/json", body;
};

// Calls to an active worker skip the actors (its slot's direct route).
// Three moments race with them: the idle timer, a runtime switch and the
// stop; each call must still get a proper answer.
class DirectRouteTest : public WorkerTest {
 protected:
  // Makes the call from `tasks` tasks until stop is closed; each task's
  // statuses and lease ids in the order of its calls. Reads are the agent's
  // own calls (they keep no worker); a create is an ordinary call.
  struct Calls {
    std::vector<std::vector<std::string>> leases;
    std::vector<std::vector<int>> statuses;
  };
  Calls Run(int tasks, base::Chan<base::Unit> stop, CallSpec call) {
    Calls out;
    out.leases.resize(tasks);
    out.statuses.resize(tasks);
    base::WaitGroup wg;
    for (int t = 0; t < tasks; ++t) {
      wg.Go([&, t] {
        for (;;) {
          bool done = false;
          base::Select(base::OnRecv(stop, [&](std::optional<base::Unit>) { done = true; }), base::Default());
          if (done) return;
          Reply r = Call(call.method, call.target, call.body);
          out.statuses[t].push_back(r.status);
          out.leases[t].push_back(r.header.Get(velkor::kLeaseIDHeader));
        }
      });
    }
    wg.Wait();
    return out;
  }
  // The route reaches the manager a moment after the worker's first call.
  bool WaitRoute() const {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (m->slots[0].load()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Runs the calls on a task of their own while fn runs, then stops them.
  Calls During(int tasks, const std::function<void()>& fn, CallSpec call = CallSpec()) {
    auto stop = base::MakeChan<base::Unit>();
    auto result = base::MakeChan<Calls>(1);
    base::Go([this, tasks, stop, result, call] { result.Send(Run(tasks, stop, call)).Ignore(); });
    fn();
    stop.Close().Ignore();
    auto got = result.Recv();
    return got ? *got : Calls{};
  }
};

TEST_F(DirectRouteTest, BackToBackCallsKeepTheWorkerAcrossIdleTimerChecksAndItGoesAfterThem) {
  AddZones(1);
  // Long enough that no stall of a loaded machine leaves all four tasks
  // without a call for that long: then the worker would rightly go.
  StartManager({.IdleTimeout = 1s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  ASSERT_TRUE(WaitRoute()) << "the active worker published no route";
  // Between calls the worker is idle for a moment, so the timer keeps
  // firing and closing the route for its check while calls come in.
  Calls c = During(
      4, [] { std::this_thread::sleep_for(3s); }, {"POST", "/containers/create", "{\"Image\":\"alpine\"}"});
  size_t n = 0;
  for (size_t t = 0; t < c.statuses.size(); ++t) {
    for (size_t i = 0; i < c.statuses[t].size(); ++i, ++n) {
      ASSERT_EQ(c.statuses[t][i], 201) << "call " << i << " of task " << t;
      ASSERT_EQ(c.leases[t][i], Lease("z0")) << "call " << i << " of task " << t << "; " << ::testing::PrintToString(Titles());
    }
  }
  EXPECT_GT(n, 20u);
  EXPECT_EQ(Count("idle"), 1u) << "released while calls kept coming";
  auto released = WaitTitle("idle", 2);
  ASSERT_TRUE(released) << "the calls' activity kept the worker for good";
  EXPECT_TRUE(rk.WaitFor<EngineStoppingAction>(1));
}

TEST_F(DirectRouteTest, ASwitchUnderCallsSendsEveryLaterCallToTheNewRuntime) {
  AddZones(1);
  StartManager({.IdleTimeout = 60s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  ASSERT_TRUE(WaitRoute());
  auto local = es::Server::StartUnix();
  ASSERT_TRUE(local.ok());
  auto localEngine = es::Engine::Install(**local);
  const std::string localID = LocalLeaseID("default", m->store->InstallationID());
  Calls c = During(4, [&] {
    std::this_thread::sleep_for(300ms);
    m->SwitchToRuntime("local", "default", "unix://" + (*local)->Address());
    ASSERT_TRUE(rk.WaitFor<EngineStoppingAction>(1));
    // Calls keep coming a while after the switch.
    for (int i = 0; i < 200; ++i) {
      if (Call("GET", "/containers/json").header.Get(velkor::kLeaseIDHeader) == localID) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
  });
  bool sawLocal = false;
  for (size_t t = 0; t < c.statuses.size(); ++t) {
    bool local_ = false;
    for (size_t i = 0; i < c.statuses[t].size(); ++i) {
      // A call in flight at the switch may end with the old worker's cut
      // connection; once a task's call reached the new runtime, all later do.
      if (local_) {
        ASSERT_EQ(c.statuses[t][i], 200) << "call " << i << " of task " << t;
        ASSERT_EQ(c.leases[t][i], localID) << "call " << i << " of task " << t << " went back to the worker";
      }
      local_ |= c.leases[t][i] == localID;
    }
    sawLocal |= local_;
  }
  EXPECT_TRUE(sawLocal);
}

TEST_F(DirectRouteTest, TheStopUnderCallsEndsAndLaterCallsGetTheStoppingAnswer) {
  AddZones(1);
  StartManager({.IdleTimeout = 60s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  ASSERT_TRUE(WaitRoute());
  Calls c = During(4, [&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(m->Stop());
  });
  for (size_t t = 0; t < c.statuses.size(); ++t)
    for (size_t i = 0; i < c.statuses[t].size(); ++i) EXPECT_NE(c.statuses[t][i], 0) << "a call got no answer";
  Reply after = Call("GET", "/containers/json");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, std::string(kStoppingMessage) + "\n");
}


// Version polls in a tight loop across the idle release, each answered
// by a worker slower than the release's grace: a poll under way when the
// worker is released is let finish, and later ones get the versions the
// slot keeps. None is failed by the release's own closing.
TEST_F(DirectRouteTest, VersionPollsAcrossTheIdleReleaseAreAllServed) {
  engineSrv->Handle("GET", "/version", [](base::http::ResponseWriter& w, base::http::Request& r) {
    base::Select(base::OnRecv(base::RealClock().After(1500ms)), base::OnDone(r.ctx));
    es::WriteAnswer(w, es::JSON(200, R"({"Version":"5.0.0","ApiVersion":"1.41","MinAPIVersion":"1.24"})"));
  });
  AddZones(1);
  StartManager({.IdleTimeout = 2s});
  ASSERT_EQ(Call("POST", "/containers/create", "{\"Image\":\"alpine\"}").status, 201);
  ASSERT_TRUE(WaitRoute());
  Calls c = During(
      4, [&] { EXPECT_TRUE(WaitTitle("idle", 2)) << "not released"; std::this_thread::sleep_for(2s); },
      {"GET", "/v1.41/version"});
  size_t n = 0, fromWorker = 0;
  for (size_t t = 0; t < c.statuses.size(); ++t) {
    for (size_t i = 0; i < c.statuses[t].size(); ++i, ++n) {
      EXPECT_EQ(c.statuses[t][i], 200) << "poll " << i << " of task " << t;
      if (!c.leases[t][i].empty()) ++fromWorker;
    }
  }
  std::printf("RELEASE under version polls: polls=%zu from_worker=%zu\n", n, fromWorker);
  EXPECT_GT(fromWorker, 0u);
  EXPECT_GT(n, fromWorker) << "no poll after the release";
  EXPECT_EQ(svc->Requests("POST", svc->LeasePath("z0")).size(), 1u) << "a poll obtained a worker";
}

}  // namespace
}  // namespace agent::lease::manage
