// StartAgent and the Process against the stand-in cloud, lease service and
// engine: the published address, the internal clients, the single-instance
// lock across processes and across overlapping runs of one process, the
// failures of the start, the organization poll and the self-check hook.
#include "desktop/pkg/ui/agent/agent.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/config/properties.h"
#include "engine/api/types/system/info.h"
#include "engine/client/client.h"
#include "desktop/pkg/ui/agent/peers_test.h"

// Drives StartAgent end to end and judges it from outside: by the lock file, the properties file,
// the stored state, the recorded log lines and the actions seen by subscribing to the engine
// state. A fixture test stores a sign-in, adjusts Opts where needed and starts the agent through
// Run, which remembers the process so that TearDown can stop it. The agent works on tasks of its
// own, so results are polled for or received from a channel under a time limit. The last test
// needs no agent and calls the notification handler directly.
extern char** environ;

namespace desktop::ui::agent {
namespace {

using namespace testsupport;
namespace broker = core::broker;

// True when stat succeeds. Any failure of stat counts as absent, so an unreachable folder looks
// the same as a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class StartAgentTest : public ::testing::Test, public Peers {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << Dump(*rec);
    std::vector<ProcessPtr> all;
    {
      // Copied under the lock and stopped outside it, so waits of up to 30 seconds each do not
      // block a Run that is still adding its process.
      std::lock_guard lk(mu);
      all = started;
    }
    for (auto& p : all) {
      p->Stop();
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
      (void)p->Wait(ctx);
      cancel();
    }
  }

  // Every start gets a fresh start id on top of parent. Only a successful start is remembered: a
  // failed one gives no process to stop.
  base::Result<ProcessPtr> Run(Options o, base::Context parent = base::Background()) {
    auto r = StartAgent(WithStartID(parent, NewStartID()), logger, cfg, store, std::move(o));
    if (r) {
      // The restart test calls Run from a second task, hence the lock around the list.
      std::lock_guard lk(mu);
      started.push_back(*r);
    }
    return r;
  }
  // Gives why the run ended. Wait also returns the context's error when the 30 seconds run out, so
  // that case is reported separately and not mistaken for the run's own error.
  base::Error WaitEnd(const ProcessPtr& p) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    base::Error err = p->Wait(ctx);
    // Must be read before cancel(), which would itself set the context's error.
    EXPECT_FALSE(ctx.Err()) << "the agent did not end";
    cancel();
    return err;
  }

  std::mutex mu;  // guards started
  std::vector<ProcessPtr> started;
};

TEST_F(StartAgentTest, PublishesTheAddressAndServesTheEngineThroughTheInternalClient) {
  SignInUser();
  cloud->cloud->SetQuota(R"({"orgId":"org-1","quota":{"usedSeconds":60,"totalSeconds":600}})");
  cloud->cloud->SetOrganization(R"({"id":{"qxc":"org-1"},"name":"Acme","enabled":true})");
  engine->SetInfo(R"({"ID":"e1","ServerVersion":"27.1.0"})");

  auto p = Run(Opts());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::string addr = (*p)->Addr;
  // Opts asks for port 0 on localhost, so the published address has a port known only after
  // listening; just the part before it can be compared.
  EXPECT_EQ(addr.rfind("tcp://127.0.0.1:", 0), 0u) << addr;
  EXPECT_EQ((*p)->StartID().rfind("start_", 0), 0u);
  // 6 characters for "start_" and 36 for a UUID's text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ((*p)->StartID().size(), 6u + 36u);

  // Both keys of the user properties file, and the state file.
  std::ifstream f(PropertiesPath());
  std::string props((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(props.find("qx.host = " + addr), std::string::npos) << props;
  EXPECT_NE(props.find("velkor.host = " + addr), std::string::npos) << props;
  EXPECT_EQ(store->State().Endpoint, addr);
  EXPECT_TRUE(Exists(LockPath()));

  // No organization was stored, so the first check ran before the return.
  EXPECT_EQ(store->State().Organization.Name, "Acme");
  EXPECT_FALSE(cloud->cloud->Requests(::testing::cloud::Role::kAPI, "/organizations/current").empty());

  // Billing rechecks put the quota into the engine state.
  auto keeper = (*p)->State();
  ASSERT_TRUE(keeper);
  // The subscriber uses TrySend, so it does not hold up the keeper when the channel is full;
  // values beyond the buffer are dropped, which is harmless because only the first is read.
  auto quota = base::MakeChan<base::Duration>(8);
  keeper->Subscribe([quota](const core::keeper::Action&, const broker::EngineStatePtr&,
                            const broker::EngineStatePtr& next) {
    if (next && next->Quota.IsEnabled) (void)quota.TrySend(next->Quota.TimeRemaining);
  });
  // Stays empty when the time limit wins the Select, so the ASSERT below is what reports a
  // time-out.
  std::optional<base::Duration> left;
  base::Select(base::OnRecv(quota, [&](std::optional<base::Duration> d) { left = d; }),
               base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  ASSERT_TRUE(left);
  // 600 seconds in total less 60 used leaves 540.
  EXPECT_EQ(*left, std::chrono::seconds(540));

  // The engine's information through the agent carries the program's version.
  (*p)->Instance()->SwitchTo("local", "default", engineSrv->Host());
  std::string version;
  ASSERT_TRUE(Eventually([&] {
    auto [info, err] = (*p)->Client()->Info(base::Background());
    version = info.ServerVersion;
    // An answer without the rewritten version counts as not ready and is asked for again; the last
    // version seen is kept for the exact comparison below.
    return !err && version.find("via") != std::string::npos;
  })) << version;
  EXPECT_EQ(version, "27.1.0 (via Quorvane Desktop 1.24.0)");

  // A requested stop ends the run without an error, twice logged, and frees the lock.
  (*p)->Stop();
  (*p)->Stop();
  EXPECT_FALSE(WaitEnd(*p));
  EXPECT_TRUE(Eventually([&] { return !Exists(LockPath()); }));
  EXPECT_GE(Lines(*rec, "Agent process stopped").size(), 2u);
  EXPECT_EQ(Lines(*rec, "Agent process starting...").size(), 1u);
}

TEST_F(StartAgentTest, ALockHeldByAnotherProcessFailsTheStartAtOnce) {
  SignIn();
  // Another running process owns the lock file.
  pid_t child = 0;
  // A live process with an id of its own stands for the other client; it sleeps for 120 seconds,
  // well beyond the 20 allowed for the start.
  const char* argv[] = {"sleep", "120", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // No run has created the folder yet, and opening the stream would not create it.
  std::filesystem::create_directories(dir.Path("cache"));
  std::ofstream(LockPath()) << child << "\n";

  auto begin = std::chrono::steady_clock::now();
  // The child is killed and reaped as soon as the start has returned, before the ASSERT that could
  // leave the test and the child behind.
  auto p = Run(Opts());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), ErrLock())) << p.error().Message();
  EXPECT_EQ(p.error().Message(),
            "agent connection failed: lock can't be acquired, seems another client is still holding it");
  // Far below the 1500 second connect time-out, so the failure must come from the refused lock and
  // not from waiting for an address.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST_F(StartAgentTest, ARestartInOneProcessWaitsForItsEarlierRunsLock) {
  SignIn();
  auto first = Run(Opts());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The second run waits while the first still holds the lock.
  auto second = base::MakeChan<base::Result<ProcessPtr>>(1);
  // StartAgent blocks while the first run holds the lock, so it needs its own task; the one-place
  // buffer takes the result without a waiting receiver.
  base::Go([this, second] { (void)second.TrySend(Run(Opts())); });
  std::optional<base::Result<ProcessPtr>> got;
  EXPECT_FALSE(Eventually([&] { return second.TryRecv(&got); }, 1s)) << "the restart took the lock a second time";
  (*first)->Stop();
  EXPECT_FALSE(WaitEnd(*first));
  base::Select(base::OnRecv(second, [&](std::optional<base::Result<ProcessPtr>> r) { got = std::move(r); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE(Exists(LockPath())) << "the old run's end released the new run's lock";
  (**got)->Stop();
  EXPECT_FALSE(WaitEnd(**got));
  // Checked without polling: the file must already be gone when Wait returns.
  EXPECT_FALSE(Exists(LockPath()));
}

TEST_F(StartAgentTest, FailuresOfTheStartStopTheAgentAndFreeTheLock) {
  // One row per failure: prepare changes the usual options and check judges the error. The loop
  // then makes the same demands of every row: an early end and a freed lock.
  struct Case {
    std::string name;
    std::function<void(Options&)> prepare;
    std::function<void(const base::Error&)> check;
  };
  std::vector<Case> cases{
      {"listen fails",
       [](Options& o) { o.address = "tcp://203.0.113.1:1"; },
       [](const base::Error& err) {
         // The listening address lies in a range reserved for documentation, so the host should
         // have no such interface and listening fails. Only the start of the message is compared.
         EXPECT_EQ(err.Message().rfind("agent connection failed: agent start: listen", 0), 0u) << err.Message();
       }},
      {"no address in time",
       [](Options& o) {
         // The time is up before the runner can hand over an address.
         o.connectTimeout = base::Duration(0);
         // The capture copies the old maker before the assignment replaces it, so the delayed
         // maker calls the original and not itself.
         o.lock = [make = o.lock] {
           std::this_thread::sleep_for(300ms);
           return make();
         };
       },
       [](const base::Error& err) {
         EXPECT_TRUE(IsConnectTimeout(err, base::Duration(0))) << err.Message();
       }},
  };
  SignIn();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    c.prepare(o);
    auto begin = std::chrono::steady_clock::now();
    auto p = Run(o);
    ASSERT_FALSE(p.ok());
    c.check(p.error());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    // Also lets the next row begin with the lock free, as all rows use the same lock file.
    EXPECT_TRUE(Eventually([&] { return !Exists(LockPath()); }));
  }
  // 1500 seconds are 25 minutes and 0 seconds.
  EXPECT_EQ(ConnectTimeoutError(kConnectTimeout).Text(), "agent connect timeout: 25m0s");
  EXPECT_TRUE(IsConnectTimeout(base::Error(std::make_shared<ConnectTimeoutError>(kConnectTimeout)), kConnectTimeout));
  EXPECT_FALSE(IsConnectTimeout(base::Error(std::make_shared<ConnectTimeoutError>(1s)), kConnectTimeout));
}

TEST_F(StartAgentTest, AnAbandonedStartEndsAtOnce) {
  SignIn();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Run, so the start context has already ended when StartAgent receives it.
  cancel();
  auto p = Run(Opts(), ctx);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), base::ErrCanceled())) << p.error().Message();
  EXPECT_TRUE(Eventually([&] { return !Exists(LockPath()); }));
}

TEST_F(StartAgentTest, AReadOnlyPropertiesFileFailsTheStart) {
  // The capabilities leave the permitted set too, so this thread cannot raise them again and later
  // tests on it run without them.
  ASSERT_TRUE(DropFileOverride());
  SignIn();
  std::filesystem::create_directories(dir.Path("home"));
  // The temporary stream closes at the end of the statement, so the content is written before the
  // mode forbids writing.
  std::ofstream(PropertiesPath()) << "cloud.concurrency=1\n";
  ASSERT_EQ(::chmod(PropertiesPath().c_str(), 0444), 0);
  auto p = Run(Opts());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), core::config::ErrFailedToSave())) << p.error().Message();
  EXPECT_EQ(p.error().Message().rfind("agent: failed to save the address: failed to save the config", 0), 0u)
      << p.error().Message();
  EXPECT_EQ(Lines(*rec, "Failed to save the address, can't proceed").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Exists(LockPath()); }));
}

TEST_F(StartAgentTest, ARefusedSignInEndsTheRunAndDeletesIt) {
  Store(cloud->RevokedToken());
  auto p = Run(Opts());
  // The start still succeeds, as the address is published before the refusal ends the run; the
  // error shows only through Wait.
  ASSERT_TRUE(p.ok()) << p.error().Message();
  base::Error err = WaitEnd(*p);
  EXPECT_TRUE(base::Is(err, ErrTokenReset())) << err.Message();
  EXPECT_EQ(err.Message(), "agent start: removed invalid/outdated token, please restart");
  EXPECT_TRUE(store->State().CloudToken.empty());
  EXPECT_TRUE(Eventually([&] { return !Exists(LockPath()); }));
}

TEST_F(StartAgentTest, StopWithErrorEndsTheRunWithThatCause) {
  SignIn();
  auto p = Run(Opts());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto cause = base::New("access denied: quota exceeded");
  (*p)->StopWithError(cause);
  EXPECT_TRUE(base::Is(WaitEnd(*p), cause));
}

TEST_F(StartAgentTest, TheOrganizationPollStoresAChangeAndTellsTheEngineState) {
  SignInUser();
  cloud->cloud->SetOrganization(R"({"id":{"qxc":"org-1"},"name":"Acme","enabled":true})");
  Options o = Opts();
  // The default interval of 120 seconds would outlast the 30 second wait below.
  o.orgPollInterval = 200ms;
  auto p = Run(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Each update with the organization stored when it came.
  auto updates = base::MakeChan<bool>(64);
  auto st = store;
  (*p)->State()->Subscribe([updates, st](const core::keeper::Action& a, const broker::EngineStatePtr&,
                                         const broker::EngineStatePtr&) {
    if (a.Is<OrgUpdateAction>()) (void)updates.TrySend(st->State().Organization.Enabled);
  });
  cloud->cloud->SetOrganization(R"({"id":{"qxc":"org-1"},"name":"Acme","enabled":false})");
  bool disabled = false;
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
  while (!disabled && !wctx.Err()) {
    // A time-out gives no value and an update with the organization still enabled gives true; both
    // leave disabled false, and the loop goes on until the context ends.
    base::Select(base::OnRecv(updates, [&](std::optional<bool> enabled) { disabled = enabled && !*enabled; }),
                 base::OnDone(wctx));
  }
  wcancel();
  EXPECT_TRUE(disabled);
  // An unchanged organization submits nothing.
  std::optional<bool> drained;
  // Empties the channel first, so that anything found after the direct check would be a new
  // update.
  while (updates.TryRecv(&drained)) {
  }
  EXPECT_FALSE((*p)->checkForOrgUpdate(base::Background()));
  EXPECT_FALSE(updates.TryRecv(&drained));
}

TEST_F(StartAgentTest, SelfChecksOfOtherModesRecordNoCheckAndStillReport) {
  SignIn();
  Options o = Opts();
  o.checks = [](const CheckInputs& in) {
    auto ok = [](const base::Context&) { return base::Error(); };
    return std::vector<core::diagnosis::Check>{
        core::diagnosis::NewCheck("discovery", "Zones answer", "ok", "not ok", 1, 1, ok),
        core::diagnosis::NewCheck("container", "Containers run", "ok", "not ok", 1, 1, ok)};
  };
  auto p = Run(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto runs = base::MakeChan<size_t>(4);
  (*p)->State()->Subscribe([runs](const core::keeper::Action& a, const broker::EngineStatePtr&,
                                  const broker::EngineStatePtr&) {
    if (auto* d = a.As<broker::SelfDiagnosisFinishedAction>()) (void)runs.TrySend(d->Checks.Checks.size());
  });
  // Mode 2 selects neither check, so the run reports 0; an empty list selects both and reports 2.
  // Each result is received before the next run begins, so the counts cannot be mixed up.
  for (auto [modes, want] : std::vector<std::pair<std::vector<int>, size_t>>{{{2}, 0}, {{}, 2}}) {
    (*p)->RunSelfDiagnosis(base::Background(), cfg, logger, modes);
    std::optional<size_t> n;
    base::Select(base::OnRecv(runs, [&](std::optional<size_t> v) { n = v; }),
                 base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want);
  }
}

TEST(NotificationHandler, HandsOnObjectsAndDropsTheRest) {
  auto rec = std::make_shared<core::logs::RecordingHandler>();
  auto got = base::MakeChan<std::string>(8);
  auto handle = NewNotificationHandler([got](const std::string& json) {
    (void)got.TrySend(json);
    return base::Error();
  }, core::logs::Slog(rec));
  // Of the four texts, the empty one is ignored without a log line, "not json" and the array are
  // logged and dropped, and only the object reaches the sink: hence two records and one delivery.
  for (const char* text : {"", "not json", "[1,2]", R"({"title":"Frozen","message":"Container 'a' is frozen"})"}) {
    handle(text);
  }
  std::optional<std::string> first;
  base::Select(base::OnRecv(got, [&](std::optional<std::string> v) { first = v; }),
               base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"title":"Frozen","message":"Container 'a' is frozen"})");
  auto dropped = Lines(*rec, "Cannot parse notification");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(core::logs::Find(dropped[0], "notification")->Text(), "not json");
  EXPECT_EQ(dropped[0].level, core::logs::Level::Debug);
}

}  // namespace
}  // namespace desktop::ui::agent
