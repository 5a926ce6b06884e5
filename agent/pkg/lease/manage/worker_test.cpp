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

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/manage/cloud_runtime.h"
#include "agent/pkg/lease/manage/local_lease.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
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

  void StartManager(config::AgentGlobalOptions conf = {}) {
    conf.IdleTimeout = conf.IdleTimeout > base::Duration(0) ? conf.IdleTimeout : 3s;
    auto cloud = discovery::New(svc->DiscoveryURL(), logs::Slog(), rk.keeper);
    cloud->WithHTTPClient(base::http::Client());
    auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, rk.keeper);
    WorkerOptions wo{.portsHost = es::kPublishIP};
    wo.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
      c.endpointTimeout = 60s;  // a loaded test machine
      c.keepAliveTimeout = 30s;
    });
    m = NewManager(client, logs::Slog(log), rk.keeper,
                   {WithConfig(conf), WithStore(state::NewStore({state::WithDir(dir.path())})), WithKeys(keys),
                    WithDiscovery(cloud), WithHandlerTimeout(120s), WithRuntime("qxc", CloudRuntime(WorkerConnecting(wo)))});
    server = std::make_unique<base::http::Server>(m);
    auto ln = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    addr = (*ln)->Address();
    serving = base::Go([this, ln = *ln] { server->Serve(ln).Ignore(); });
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

}  // namespace
}  // namespace agent::lease::manage
