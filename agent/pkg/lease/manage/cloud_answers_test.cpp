// What the cloud runtime answers a client itself, behind the lease
// manager's whole chain: the stand-in lease service hands out a real sshd
// with the stand-in engine behind it. A client that polls the engine's
// versions (an IDE extension, a dashboard) obtains a worker only while the
// slot knows no worker's versions, and keeps none; a worker whose engine is
// down is named in the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/manage/cloud_runtime.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/lease/manage/worker.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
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

// The worker engine's versions: another API version than the idle answers'.
constexpr char kRecord[] =
    R"({"Platform":{"Name":"stand-in"},"Version":"4.3.1","ApiVersion":"1.43","MinAPIVersion":"1.24","Os":"linux"})";

struct Reply {
  int status = 0;
  std::string body;
  base::http::Header header;
};

class CloudAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    auto kp = tunnel::NewKeyPair();
    ASSERT_TRUE(kp.ok()) << kp.error().Message();
    keys = *kp;
    auto w = ::testing::sshworker::SSHWorker::Start(
        {.authorized_key = keys.PublicKey.AuthorizedKey(), .engine_socket = EngineLink()});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    worker = std::move(*w);
    auto l = ::testing::leaseservice::LeaseService::Start();
    ASSERT_TRUE(l) << l.error().Message();
    svc = std::move(*l);
    svc->AddZone("z0");
    std::vector<::testing::leaseservice::Answer> leases;
    for (int i = 1; i <= 3; ++i) {
      const std::string id = Lease(i);
      leases.push_back({.body = R"({"id":")" + id + R"(","leaseExtensionEndpoint":")" + svc->ExtensionEndpoint(id) +
                                R"(","connectEndpoints":[{"uri":"tcp://)" + worker->Address() + R"("}]})"});
    }
    svc->Script("POST", svc->LeasePath("z0"), leases);
  }

  // The worker's engine, its socket behind a link the worker knows.
  void StartEngine() {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engineSrv = std::move(*s);
    engine = es::Engine::Install(*engineSrv);
    engineSrv->Reply("", "/_ping", es::PingOK("1.43"));
    engineSrv->Reply("GET", "/version", es::JSON(200, kRecord));
    std::error_code ec;
    std::filesystem::remove(EngineLink(), ec);
    std::filesystem::create_symlink(engineSrv->Address(), EngineLink());
  }

  void StartManager() {
    auto cloud = discovery::New(svc->DiscoveryURL(), logs::Slog(), rk.keeper);
    cloud->WithHTTPClient(base::http::Client());
    auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, rk.keeper);
    WorkerOptions wo{.portsHost = es::kPublishIP};
    wo.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
      c.endpointTimeout = 60s;  // a loaded test machine
      c.keepAliveTimeout = 30s;
    });
    m = NewManager(client, logs::Slog(), rk.keeper,
                   {WithConfig({.IdleTimeout = 2s}), WithStore(state::NewStore({state::WithDir(dir.path())})),
                    WithKeys(keys), WithDiscovery(cloud), WithHandlerTimeout(120s),
                    WithRuntime("qxc", CloudRuntime(WorkerConnecting(wo)))});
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

  Reply Call(const std::string& method, const std::string& target, std::string body = "") {
    auto req = base::http::NewRequest(base::Background(), method, "http://" + addr + target,
                                      body.empty() ? nullptr : base::http::StringBody(std::move(body)));
    if (!req) return {0, req.error().Message()};
    (*req)->header.Set("User-Agent", "docker-sdk-python/6.1.3");
    (*req)->header.Set("Content-Type", "application/json");
    auto resp = http.Do(*req);
    if (!resp) return {0, resp.error().Message()};
    auto all = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return {(*resp)->status, all ? *all : "", (*resp)->header};
  }

  std::string EngineLink() const { return dir.Path("engine.sock"); }
  std::string Lease(int n) const { return "w" + std::to_string(n) + "-" + run; }

  size_t Obtains() const { return svc->Requests("POST", svc->LeasePath("z0")).size(); }

  // One poll: the version record and a versioned ping. Empty when both
  // carry the worker's versions, else what they carried.
  std::string Poll() {
    Reply v = Call("GET", "/v1.41/version");
    Reply p = Call("HEAD", "/v1.41/_ping");
    if (v.status == 200 && v.body.find(R"("ApiVersion":"1.43")") != std::string::npos && p.status == 200 &&
        p.header.Get("Api-Version") == "1.43")
      return "";
    return std::to_string(v.status) + " " + v.body + " / " + std::to_string(p.status) + " " +
           p.header.Get("Api-Version");
  }

  ::testing::support::TempDir dir{"cloud_answers_test"};
  std::unique_ptr<es::Server> engineSrv;
  std::shared_ptr<es::Engine> engine;
  tunnel::KeyPair keys;
  std::unique_ptr<::testing::sshworker::SSHWorker> worker;
  std::unique_ptr<::testing::leaseservice::LeaseService> svc;
  ::testing::leaseservice::RecordingKeeper rk;
  std::shared_ptr<Manager> m;
  std::unique_ptr<base::http::Server> server;
  base::Task serving;
  std::string addr;
  base::http::Client http;
  std::string run = base::NewUUIDv4().substr(0, 8);
};

// The first poll finds nothing known and obtains; the worker goes after the
// idle time-out although the polls go on; after that they are answered
// with its versions and obtain nothing, while a call that needs a worker
// still obtains one.
TEST_F(CloudAnswersTest, APollerObtainsOnlyUntilTheVersionsAreKnownAndKeepsNoWorker) {
  StartManager();
  EXPECT_EQ(Obtains(), 0u);
  std::vector<std::string> wrong;
  bool released = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !released && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    if (std::string got = Poll(); !got.empty()) wrong.push_back(got);
    released = !rk.All<EngineStoppingAction>().empty();
  }
  ASSERT_TRUE(released) << "the polls kept the worker for a minute; obtains: " << Obtains();
  EXPECT_EQ(Obtains(), 1u);
  for (int i = 0; i < 20; ++i) {
    if (std::string got = Poll(); !got.empty()) wrong.push_back(got);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " polls without the worker's versions, the first: " << wrong.front();
  EXPECT_EQ(Obtains(), 1u) << "a poll obtained a worker while the versions were known";
  EXPECT_EQ(rk.All<EngineStartedAction>().size(), 1u);

  Reply created = Call("POST", "/containers/create", R"({"Image":"alpine"})");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Obtains(), 2u);
}

// The engine on the worker stops answering while its SSH connection is up:
// the calls are told so with the worker's id, and once it is back the same
// worker serves them again.
TEST_F(CloudAnswersTest, AWorkersEngineThatIsDownIsNamedAndTheWorkerServesOnceItIsBack) {
  StartManager();
  Reply created = Call("POST", "/containers/create", R"({"Image":"alpine"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Its listener and connections go with it; the proxy lets go of its idle
  // engine connections as their channels close.
  engine.reset();
  engineSrv.reset();
  const std::string words = R"({"message":"the engine on worker )" + Lease(1) + R"( is not answering: ssh: open channel)";
  auto named = [&](const Reply& r) { return r.status == 502 && r.body.substr(0, words.size()) == words; };
  Reply down;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !named(down = Call("GET", "/v1.43/containers/json")) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(named(down)) << down.status << " " << down.body;
  for (int i = 0; i < 3; ++i) {
    Reply r = i % 2 ? Call("GET", "/v1.43/containers/json") : Call("POST", "/containers/create", R"({"Image":"alpine"})");
    EXPECT_TRUE(named(r)) << i << ": " << r.status << " " << r.body;
  }
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  Reply again = Call("POST", "/containers/create", R"({"Image":"alpine"})");
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.header.Get(velkor::kLeaseIDHeader), Lease(1));
  EXPECT_EQ(Obtains(), 1u);
}

// The worker is released for idleness while one of the agent's own reads
// waits for the engine's answer: the read keeps no worker, but gets its
// answer; the next one gets the idle slot's.
TEST_F(CloudAnswersTest, AReadUnderWayWhenTheWorkerIsReleasedGetsItsAnswer) {
  auto entered = base::MakeChan<base::Unit>(1);
  auto gate = base::MakeChan<base::Unit>(1);
  engineSrv->Handle("GET", "/containers/slow/json", [&](base::http::ResponseWriter& w, base::http::Request&) {
    (void)entered.TrySend(base::Unit{});
    base::Select(base::OnRecv(gate), base::OnDone(base::WithTimeout(base::Background(), 60s).first));
    es::WriteAnswer(w, es::JSON(200, R"({"Id":"slow"})"));
  });
  StartManager();
  ASSERT_EQ(Call("POST", "/containers/create", R"({"Image":"alpine"})").status, 201);
  auto slow = base::MakeChan<Reply>(1);
  base::Task reading = base::Go([&] { (void)slow.Send(Call("GET", "/v1.43/containers/slow/json")); });
  base::Select(base::OnRecv(entered), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  ASSERT_TRUE(rk.WaitFor<EngineStoppingAction>(1)) << "the read under way kept the worker";
  (void)gate.Send(base::Unit{});
  auto got = slow.Recv();
  reading.Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->body, R"({"Id":"slow"})");
  Reply after = Call("GET", "/v1.43/containers/slow/json");
  EXPECT_EQ(after.status, 404) << after.body;
  EXPECT_EQ(Obtains(), 1u);
}

}  // namespace
}  // namespace agent::lease::manage
