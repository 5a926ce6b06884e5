// The self-checks against real peers: the stand-in lease service's zone
// list, and the agent with the local runtime over the stand-in engine.
#include "desktop/pkg/ui/checks/checks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/pkg/agent/agent.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/state/store.h"
#include "base/task.h"
#include "desktop/pkg/ui/notifier/notifier.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"

namespace desktop::ui::checks {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;
namespace notifier = desktop::ui::notifier;

// Keeps what the notifier shows.
class RecordingPresenter : public notifier::Presenter {
 public:
  // Called on the notifier's task while the test waits on its own, hence the lock. The waiter is
  // woken after the lock is released, so it can take it at once.
  base::Error Show(const notifier::Shown& s) override {
    {
      std::lock_guard lk(mu);
      shown.push_back(s);
    }
    cv.notify_all();
    return base::Error();
  }
  // Waits until at least n notifications are held in all, not n new ones, and gives false after 30
  // seconds. Callers that expect several must pass a running total.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return shown.size() >= n; });
  }
  std::mutex mu;  // guards shown
  std::condition_variable cv;
  std::vector<notifier::Shown> shown;
};

// The presenter and the notifier behind it are shared by the whole suite, while peers, folders,
// recorder and agent are new for each test.
class SelfCheckTest : public ::testing::Test {
 protected:
  // The notifier belongs to the process, so it is set up once. Its dispatcher runs on a background
  // task, which is why tests wait for a notification instead of reading it right after Notify.
  static void SetUpTestSuite() {
    presenter = std::make_shared<RecordingPresenter>();
    notifier::Init({notifier::WithPresenter(presenter)});
    base::Go([] { notifier::Dispatch(base::Background()); }, "test-notifier");
  }

  void SetUp() override {
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    // The zone that a working discovery can pick. Without it the success tests would have an empty
    // zone list.
    peers->leases->AddZone("eu-1");
    source = peers->Source(peers->ServiceToken("rt-1", "svc|1"));
    // Drops what an earlier test showed, as WaitFor(1) would otherwise be met by an old entry. The
    // lock is needed because the dispatcher's task is still running.
    std::lock_guard lk(presenter->mu);
    presenter->shown.clear();
  }

  void TearDown() override {
    // Null in tests that never call StartAgent. Waiting on Done after Stop lets the agent finish
    // before the engine server and the folders it uses are destroyed.
    if (agent) {
      agent->Stop();
      (void)agent->Done().Recv();
    }
  }

  // An agent serving the stand-in engine through its local runtime.
  std::string StartAgent() {
    // The engine server comes up before the agent, which is given its host at the end. Failures
    // are recorded with EXPECT because ASSERT cannot be used in a function that returns a value;
    // callers check for an empty address instead.
    auto s = es::Server::StartUnix();
    EXPECT_TRUE(s.ok());
    engineSrv = std::move(*s);
    engine = es::Engine::Install(*engineSrv);
    auto c = agent::config::NewWithOpts({agent::config::WithFolders(dir.Path("home"), dir.Path("config"))});
    EXPECT_TRUE(c.ok());
    (*c)->Override(peers->Overrides());
    auto keys = agent::tunnel::NewKeyPair();
    agent = agent::agent::New({agent::agent::WithConfig(*c),
                               agent::agent::WithStore(agent::state::NewStore({agent::state::WithEphemeralStorage()})),
                               agent::agent::WithTokenSource(source), agent::agent::WithKeys(*keys),
                               agent::agent::WithLogger(agent::logs::Slog(rec)),
                               agent::agent::WithStateDir(dir.Path("state"))});
    auto url = agent->Start();
    EXPECT_TRUE(url.ok());
    // Waits for the agent to be ready, for 30 seconds at most, before its runtime is switched.
    base::Select(base::OnRecv(agent->Ready()), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    agent->SwitchTo("local", "default", engineSrv->Host());
    return url.ok() ? *url : "";
  }

  // Discovery comes first. The failure test relies on this order to see that the container check
  // is left out.
  std::vector<agent::diagnosis::Check> Checks(const std::string& discovery, const std::string& address,
                                              std::shared_ptr<agent::broker::EngineKeeper> keeper) {
    return {NewDiscoveryCheck(discovery, source, "iid_test", kCheckTimeout, keeper, agent::logs::Slog(rec)),
            NewContainerCreateCheck(address, kCheckTimeout)};
  }

  static inline std::shared_ptr<RecordingPresenter> presenter;
  ::testing::support::TempDir dir{"checks_test"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  agent::oauth2::TokenSourcePtr source;
  std::shared_ptr<agent::logs::RecordingHandler> rec = std::make_shared<agent::logs::RecordingHandler>();
  std::unique_ptr<es::Server> engineSrv;
  std::shared_ptr<es::Engine> engine;
  std::shared_ptr<agent::agent::Agent> agent;
};

TEST_F(SelfCheckTest, AFailingDiscoveryStopsTheRunAndIsReported) {
  // The endpoint is a function so that the replies are scripted just before the case's own run,
  // not while the table is built.
  struct Case {
    std::string name;
    std::function<std::string()> endpoint;
  } cases[] = {
      {"zone list fails", [&] {
         // Two replies for the two attempts the check allows: with one, a second attempt could get
         // the real zone list and pass.
         peers->leases->Script("GET", "/zones", {{.status = 500, .body = "x"}, {.status = 500, .body = "x"}});
         return peers->leases->DiscoveryURL();
       }},
      {"redirect not followed", [&] {
         // Scripted twice for the same reason. The redirect itself must count as a failure.
         peers->leases->Script("GET", "/zones", {{.status = 302, .body = ""}, {.status = 302, .body = ""}});
         return peers->leases->DiscoveryURL();
       }},
  };
  size_t shown = 0;
  for (auto& c : cases) {
    auto keeper = agent::broker::StartKeeper(base::Background());
    // The container check gets an address that is not meant to be reached, since the run has to
    // stop before it.
    auto run = RunSelfCheck(base::Background(), Checks(c.endpoint(), "tcp://127.0.0.1:1", keeper),
                            agent::logs::Slog(rec), keeper);
    ASSERT_EQ(run.Checks.size(), 1u) << c.name << ": the container check must not run";
    EXPECT_FALSE(run.Checks[0].Ok()) << c.name;
    Outcome o = Describe(run);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failedTitle, "[X]: Workloads discovery should be accessible (something went wrong)");
    EXPECT_EQ(o.rerunTitle, "Re-run self-check...");
    ASSERT_FALSE(Notify(base::Background(), o));
    // The list is cleared once per test, not per case, so the total grows: the first case waits
    // for 1 and the second for 2.
    ASSERT_TRUE(presenter->WaitFor(++shown)) << c.name;
    std::lock_guard lk(presenter->mu);
    EXPECT_EQ(presenter->shown.back().title, "Workloads discovery should be accessible");
    // The body is the check's negative description, which tells the user what to look at.
    EXPECT_NE(presenter->shown.back().body.find("Does your network allow outbound connections?"), std::string::npos);
  }
}

TEST_F(SelfCheckTest, WithEverythingUpTheSelfCheckSucceeds) {
  std::string address = StartAgent();
  ASSERT_FALSE(address.empty());
  // A container of the check's name left by an earlier run: a conflict,
  // which the check clears.
  engine->AddContainer({.name = kDiagnosisContainer, .image = kDiagnosisImage});

  // The agent's own keeper serves both uses here: the discovery check reports to it and the
  // finished run is submitted to it.
  auto keeper = agent->Keeper();
  auto run = RunSelfCheck(base::Background(), Checks(peers->leases->DiscoveryURL(), address, keeper),
                          agent::logs::Slog(rec), keeper);
  ASSERT_EQ(run.Checks.size(), 2u);
  for (const auto& c : run.Checks) EXPECT_TRUE(c.Ok()) << c.id() << ": " << c.Error();
  Outcome o = Describe(run);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.successTitle, "Self check successful");
  ASSERT_FALSE(Notify(base::Background(), o));
  ASSERT_TRUE(presenter->WaitFor(1));
  {
    std::lock_guard lk(presenter->mu);
    EXPECT_EQ(presenter->shown.back().title, "Ready to run tests!");
  }
  // Looks at what reached the engine, which shows that the requests passed through the agent and
  // carried the fixed name.
  auto creates = engineSrv->RequestsTo("/containers/create");
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(creates.back().query.Get("name"), kDiagnosisContainer);
  EXPECT_FALSE(engineSrv->RequestsTo("/images/create").empty());
  // The left-over container was the only one added, so an empty list means that it was cleared and
  // no new one stayed behind.
  EXPECT_TRUE(engine->Containers().empty()) << "the diagnosis container is removed";
}

// A left-over diagnosis container that the engine will not remove: the
// check still passes, and the failure is logged under the error key.
TEST_F(SelfCheckTest, ADiagnosisContainerThatCannotBeRemovedIsLogged) {
  std::string address = StartAgent();
  ASSERT_FALSE(address.empty());
  // The create meets the name conflict and goes on to the removal, which then fails as arranged
  // here.
  engine->FailRemove(engine->AddContainer({.name = kDiagnosisContainer, .image = kDiagnosisImage}));
  // The removal failure goes to the process's logger, not to the one passed to RunSelfCheck, so
  // that logger is replaced for the run and kept here to be put back.
  const agent::logs::Slog before = agent::logs::Logger();
  agent::logs::SetLogger(agent::logs::Slog(rec));  // the check logs on the process's logger
  auto keeper = agent->Keeper();
  auto run = RunSelfCheck(base::Background(), Checks(peers->leases->DiscoveryURL(), address, keeper),
                          agent::logs::Slog(rec), keeper);
  // Put back before the first ASSERT, which would leave the test early and let later tests log
  // into this recorder.
  agent::logs::SetLogger(before);
  ASSERT_EQ(run.Checks.size(), 2u);
  for (const auto& c : run.Checks) EXPECT_TRUE(c.Ok()) << c.id() << ": " << c.Error();
  std::optional<agent::logs::Record> line;
  // Keeps the last matching record if there are several.
  for (const auto& r : rec->Records())
    if (r.message == "Diagnosis container delete failed") line = r;
  ASSERT_TRUE(line) << "nothing logged";
  auto err = agent::logs::Find(*line, "err");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("removal failed"), std::string::npos) << err->Text();
}

// With no checks there is no failure to find and no mode to match, so the defaults of Outcome
// decide all but the success title.
TEST(Describe, ARunWithoutChecksShowsSuccessWithoutNotification) {
  Outcome o = Describe({});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.successTitle, "Self check successful");
  EXPECT_FALSE(o.notify);
}

}  // namespace
}  // namespace desktop::ui::checks
