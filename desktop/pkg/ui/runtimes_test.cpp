// The runtime sections of the menu (local engines, the embedded runtime, the
// cloud items, start, cancel, status) on a real UI keeper whose agent runs
// against the stand-in cloud and two stand-in engines reached through CLI
// contexts: what each state shows, choices that switch the agent and move the
// check marks, and the discovery of contexts that come and go.
#include "desktop/pkg/ui/runtimes.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/diagnosis/diagnosis.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/reporting/analytics.h"
#include "engine/cli/config/config.h"
#include "engine/cli/context/store/any_codec.h"
#include "engine/cli/context/store/store.h"
#include "desktop/pkg/ui/agent/peers_test.h"
#include "desktop/pkg/ui/cloud.h"
#include "desktop/pkg/ui/sections_test.h"

namespace desktop::ui {
namespace {

using namespace agent::testsupport;
using core::keeper::Action;
namespace broker = core::broker;
namespace clistore = engine::cli::context::store;

class RuntimeMenuTest : public ::testing::Test, public Peers {
 protected:
  void SetUp() override {
    core::reporting::SetAnalyticsSettings({});  // no usage events
    Start();
    auto second = ::testing::engineserver::Server::StartUnix();
    ASSERT_TRUE(second.ok()) << second.error().Message();
    engine2Srv = std::move(*second);
    engine2 = ::testing::engineserver::Engine::Install(*engine2Srv);
    engine::cli::config::SetDir(dir.Path("cli"));
    AddContext("alpha", engineSrv->Host());
    AddContext("beta", engine2Srv->Host());

    // A desktop configuration on a system that supports the embedded runtime.
    auto c = core::config::NewWithOpts(
        {core::config::WithDesktopConfig(), core::config::WithFolders(dir.Path("home"), dir.Path("config")),
         core::config::WithKernelRelease([] { return base::Result<std::string>(std::string("21.0.0")); })});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cfg = *c;
    cfg->Override(cloud->Overrides());
    ASSERT_TRUE(cfg->Get().EmbeddedRuntime.Enabled);

    auto s = std::make_shared<action::Services>();
    s->logger = logger;
    s->tokenSettings = cloud->settings;
    s->startOptions = Opts();
    services = s;
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    keeper = action::NewUIKeeper(logger);
    keeper->Subscribe([runs = runs, seen = seen](const Action& a, const action::UIStatePtr& prev,
                                                 const action::UIStatePtr& next) {
      if (a) (void)seen.TrySend(a.TypeName());
      if (std::dynamic_pointer_cast<const action::RunningState>(prev)) return;
      if (auto r = std::dynamic_pointer_cast<const action::RunningState>(next)) (void)runs.TrySend(r->Agent);
    });
    keeper->Subscribe(LocalRuntimes(bar, ctx, keeper, cfg, store, logger));
    keeper->Subscribe(CloudRuntime(bar, ctx, keeper, cfg, store, logger));
    keeper->Subscribe(ui::Start(bar, ctx, keeper, cfg, store, services));
    keeper->Subscribe(Cancel(bar, ctx, keeper, store));
    keeper->Subscribe(Status(bar));
    base::Go([k = keeper, c = ctx, done = ran] {
      k->Run(std::make_shared<action::DisabledState>(c));
      done.Close().Ignore();
    });
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << Tree(bar) << Dump(*rec);
    keeper->Submit(action::ExitAction{});
    cancel();
    base::Select(base::OnRecv(ran), base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  }

  void AddContext(const std::string& name, const std::string& host) {
    ASSERT_FALSE(CLIStore().CreateOrUpdate(
        {.Name = name,
         .Metadata = clistore::Any::Of(clistore::VelkorContext{.Description = name}),
         .Endpoints = {{"velkor", clistore::Any::Of(clistore::EndpointMetaBase{.Host = host})}}}));
  }
  clistore::ContextStore CLIStore() const {
    return clistore::New(engine::cli::config::ContextStoreDir(), clistore::DefaultContextStoreConfig());
  }

  // Waits until the tree reads want; true when it did.
  bool Shows(const std::string& want) {
    return Eventually([&] { return Tree(bar) == want; }, 60s);
  }
  // Clicks the item with the title once its click task takes the click.
  void Click(const std::string& title) {
    uint32_t id = 0;
    for (const auto& it : bar.State().items)
      if (it.title == title) id = it.id;
    ASSERT_NE(id, 0u) << title;
    ASSERT_TRUE(Eventually([&] { return bar.Click(id); }, 30s)) << title;
  }
  // Waits until the UI keeper has applied an action of the type.
  bool Applied(const std::string& type) {
    auto limit = base::WithTimeout(base::Background(), 60s).first;
    for (;;) {
      std::optional<std::string> got;
      base::Select(base::OnRecv(seen, [&](std::optional<std::string> v) { got = std::move(v); }),
                   base::OnDone(limit));
      if (!got) return false;
      if (*got == type) return true;
    }
  }
  action::ProcessPtr WaitRunning() {
    std::optional<action::ProcessPtr> p;
    base::Select(base::OnRecv(runs, [&](std::optional<action::ProcessPtr> v) { p = std::move(v); }),
                 base::OnDone(base::WithTimeout(base::Background(), 60s).first));
    return p ? *p : nullptr;
  }

  std::unique_ptr<::testing::engineserver::Server> engine2Srv;
  std::shared_ptr<::testing::engineserver::Engine> engine2;
  action::ServicesPtr services;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<UIKeeper> keeper;
  menubar::Menu bar;
  base::Chan<action::ProcessPtr> runs = base::MakeChan<action::ProcessPtr>(8);
  base::Chan<base::Unit> ran = base::MakeChan<base::Unit>();
  base::Chan<std::string> seen = base::MakeChan<std::string>(256);
};

TEST_F(RuntimeMenuTest, ChoicesSwitchTheAgentAndTheItemsFollowItsEngineState) {
  SignInUser();
  cloud->cloud->SetOrganization(R"({"id":{"qxc":"org-1"},"name":"Acme","enabled":true})");
  // 90 seconds of free time left.
  cloud->cloud->SetQuota(R"({"orgId":"org-1","quota":{"usedSeconds":510,"totalSeconds":600}})");
  const std::string alpha = "alpha (" + engineSrv->Host() + ")";
  const std::string beta = "beta (" + engine2Srv->Host() + ")";
  const std::string embedded_sub = "    Open logs...\n    Factory reset\n";

  // Stopped: the next start would use the embedded runtime, so the local
  // item is checked, and enabled, so that another runtime can be chosen for
  // the next start; the engines appear once read.
  ASSERT_TRUE(Shows("[x] Containers running locally\n"
                    "  [x] Embedded Runtime (Experimental)\n" +
                    embedded_sub + "  [ ] " + alpha + "\n  [ ] " + beta +
                    "\n"
                    "[ ] Run with Quorvane Cloud\n"
                    "Start\n"))
      << Tree(bar);

  // The cloud saved: the cloud item shows instead, checked and disabled.
  store->SaveRuntime(broker::kRuntimeQXC, "");
  keeper->Submit(action::DisableAction{});
  ASSERT_TRUE(Shows("[x] Containers running locally\n"
                    "  [x] Embedded Runtime (Experimental)\n" +
                    embedded_sub + "  [ ] " + alpha + "\n  [ ] " + beta +
                    "\n"
                    "[x] Quorvane Cloud (disabled)\n"
                    "Start\n"))
      << Tree(bar);

  Click("Start");
  auto p = WaitRunning();
  ASSERT_TRUE(p);
  // The agent begins on the cloud. Its first state checks the cloud item
  // and leaves the title; the next cloud action (the start-up self-check's
  // result in the shell) gives it the quota's suffix.
  const std::string locals_unchecked = "  [ ] Embedded Runtime (Experimental)\n" + embedded_sub + "  [ ] " + alpha +
                                       "\n  [ ] " + beta + "\n";
  const std::string with_suffix = "[ ] Run containers locally\n" + locals_unchecked +
                                  "[x] Quorvane Cloud (2 free minutes remaining)\n";
  // Once the section follows this run (its first call shows the item).
  ASSERT_TRUE(Eventually([&] {
    const std::string t = Tree(bar);
    return t == "[ ] Run containers locally\n" + locals_unchecked + "[x] Quorvane Cloud\n" || t == with_suffix;
  })) << Tree(bar);
  ASSERT_TRUE(p->State()->Submit(broker::SelfDiagnosisFinishedAction{}));
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked +
                    "[x] Quorvane Cloud (2 free minutes remaining)\n"))
      << Tree(bar);

  // Used up.
  cloud->cloud->SetQuota(R"({"orgId":"org-1","quota":{"usedSeconds":600,"totalSeconds":600}})");
  p->State()->Submit(broker::QuotaUpdateAction{.Quota = {.IsEnabled = true, .TimeRemaining = {}}});
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked +
                    "[x] Quorvane Cloud (free monthly quota exhausted)\n"))
      << Tree(bar);

  // A local engine: the agent switches, its item alone is checked.
  Click(alpha);
  const std::string run_with = "[ ] Run with Quorvane Cloud (free monthly quota exhausted)\n";
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [ ] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [x] " + alpha + "\n  [ ] " + beta + "\n" + run_with))
      << Tree(bar);
  // The other engine takes the check mark.
  Click(beta);
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [ ] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [ ] " + alpha + "\n  [x] " + beta + "\n" + run_with))
      << Tree(bar);

  // The embedded runtime as its keeper reports it.
  p->State()->Submit(broker::RuntimeChangedAction{.Type = broker::kRuntimeEmbedded, .Runtime = {}});
  const std::string engines_unchecked = "  [ ] " + alpha + "\n  [ ] " + beta + "\n";
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [x] Embedded Runtime (Experimental)\n" + embedded_sub +
                    engines_unchecked + run_with))
      << Tree(bar);
  struct Step {
    Action action;
    std::string title;
  } steps[] = {
      {Action(broker::EmbeddedRuntimeStartingAction{}), "Embedded Runtime (Starting...)"},
      {Action(broker::EmbeddedRuntimeStartedAction{}), "Embedded Runtime (Started)"},
      {Action(broker::EmbeddedRuntimeStoppedAction{}), "Embedded Runtime (Idle)"},
      {Action(broker::EmbeddedRuntimeFailedAction{.Err = base::New("vm gone")}),
       "Embedded Runtime (Failed. Please check logs)"},
      {Action(broker::QuotaUpdateAction{.Quota = {.IsEnabled = true, .TimeRemaining = {}}}),
       "Embedded Runtime (Failed. Please check logs)"},
  };
  for (const auto& s : steps) {
    p->State()->Submit(s.action);
    EXPECT_TRUE(Shows("[x] Containers running locally\n  [x] " + s.title + "\n" + embedded_sub + engines_unchecked +
                      run_with))
        << s.title << "\n"
        << Tree(bar);
  }

  // A denied worker explains itself on the status line.
  p->State()->Submit(broker::AccessDeniedAction{.ShortReason = "Service quota exceeded", .Reason = "no minutes"});
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [x] Embedded Runtime (Failed. Please check logs)\n" +
                    embedded_sub + engines_unchecked + run_with + "Service quota exceeded (disabled)\n"))
      << Tree(bar);

  // The log and reset items only ask the shell; the run goes on, and its
  // sections keep following it.
  Click("Open logs...");
  ASSERT_TRUE(Applied("action::OpenEmbeddedLogsAction"));
  Click("Factory reset");
  ASSERT_TRUE(Applied("broker::ResetEmbeddedRuntimeAction"));

  // Back to the cloud: checked, the title as the last cloud state left it,
  // the embedded item back to its first title, and no failed check, so no
  // status line; then a failed check shows.
  Click("Run with Quorvane Cloud (free monthly quota exhausted)");
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked +
                    "[x] Quorvane Cloud (free monthly quota exhausted)\n"))
      << Tree(bar);
  core::diagnosis::Diagnosis d({core::diagnosis::NewCheck("discovery", "Zones can be discovered", "ok", "no zones",
                                                          1, 1, [](const base::Context&) {
                                                            return base::New("unreachable");
                                                          })});
  d.Run(base::Background(), logger);
  p->State()->Submit(broker::SelfDiagnosisFinishedAction{.Checks = d.Executed()});
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked +
                    "[x] Quorvane Cloud (free monthly quota exhausted)\n"
                    "Check failed: Zones can be discovered (disabled)\n"))
      << Tree(bar);
  // A run without failure hides it again.
  p->State()->Submit(broker::SelfDiagnosisFinishedAction{});
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked +
                    "[x] Quorvane Cloud (free monthly quota exhausted)\n"))
      << Tree(bar);

  // The check's line belongs to the cloud it checked: a switch to a local
  // engine takes it away, and the cloud's next state has no failed check.
  p->State()->Submit(broker::SelfDiagnosisFinishedAction{.Checks = d.Executed()});
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked +
                    "[x] Quorvane Cloud (free monthly quota exhausted)\n"
                    "Check failed: Zones can be discovered (disabled)\n"))
      << Tree(bar);
  Click(alpha);
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [ ] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [x] " + alpha + "\n  [ ] " + beta + "\n" + run_with))
      << Tree(bar);
  Click("Run with Quorvane Cloud (free monthly quota exhausted)");
  EXPECT_FALSE(Eventually([&] { return Tree(bar).find("Check failed") != std::string::npos; }, 2s)) << Tree(bar);
}

// A run on the cloud fails as a cloud without zones does: the menu names
// the cause, its local item stays usable, and an engine chosen there (or
// the embedded runtime, or the cloud again) is the next start's runtime.
// While the agent starts or runs, the items behave as before.
TEST_F(RuntimeMenuTest, AfterTheCloudFailedTheMenuChoosesTheNextStartsRuntime) {
  SignInUser();
  const std::string alpha = "alpha (" + engineSrv->Host() + ")";
  const std::string beta = "beta (" + engine2Srv->Host() + ")";
  const std::string embedded_sub = "    Open logs...\n    Factory reset\n";
  store->SaveRuntime(broker::kRuntimeQXC, "");
  keeper->Submit(action::DisableAction{});
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [x] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [ ] " + alpha + "\n  [ ] " + beta + "\n[x] Quorvane Cloud (disabled)\nStart\n"))
      << Tree(bar);
  Click("Start");
  // Starting: the runtime items are hidden, as before.
  auto p = WaitRunning();
  ASSERT_TRUE(p);
  const std::string locals_unchecked =
      "  [ ] Embedded Runtime (Experimental)\n" + embedded_sub + "  [ ] " + alpha + "\n  [ ] " + beta + "\n";
  ASSERT_TRUE(Shows("[ ] Run containers locally\n" + locals_unchecked + "[x] Quorvane Cloud\n")) << Tree(bar);

  // The run ends with the cloud's failure, as its exit watcher reports it.
  auto nozones = base::Error(std::make_shared<core::discovery::ZonePickFailedError>(
      base::Error(std::make_shared<core::discovery::NoZonesError>(0))));
  keeper->Submit(action::ProcessFailed(p, base::Wrap(nozones, "lease manager")));
  const std::string failed = "\u26A0\uFE0E Restart\nQuorvane Cloud could not be used: no zones available (disabled)\n";
  ASSERT_TRUE(Shows("[ ] Containers running locally\n" + locals_unchecked + "[x] Quorvane Cloud (disabled)\n" + failed))
      << Tree(bar);

  // A local engine from the menu: stored, marked, the failure's lines kept.
  Click(alpha);
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [ ] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [x] " + alpha + "\n  [ ] " + beta + "\n[ ] Run with Quorvane Cloud\n" + failed))
      << Tree(bar);
  EXPECT_EQ(store->State().Runtime.Type, broker::kRuntimeLocal);
  EXPECT_EQ(store->State().Runtime.LocalName, "alpha");
  EXPECT_EQ(initialRuntime(*cfg, logger, store->State()),
            (selectedRuntime{broker::kRuntimeLocal, "alpha", engineSrv->Host()}));
  // The embedded runtime, and the cloud again, the same way.
  Click("Embedded Runtime (Experimental)");
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [x] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [ ] " + alpha + "\n  [ ] " + beta + "\n[ ] Run with Quorvane Cloud\n" + failed))
      << Tree(bar);
  EXPECT_EQ(store->State().Runtime.Type, broker::kRuntimeEmbedded);
  Click("Run with Quorvane Cloud");
  ASSERT_TRUE(Shows("[ ] Containers running locally\n" + locals_unchecked + "[x] Quorvane Cloud (disabled)\n" + failed))
      << Tree(bar);
  EXPECT_EQ(store->State().Runtime.Type, broker::kRuntimeQXC);
  Click(beta);
  ASSERT_TRUE(Eventually([&] { return store->State().Runtime.LocalName == "beta"; }, 30s));

  // The restart runs; while it runs the items follow its engine state.
  Click("\u26A0\uFE0E Restart");
  auto again = WaitRunning();
  ASSERT_TRUE(again);
  again->Instance()->SwitchTo(broker::kRuntimeLocal, "beta", engine2Srv->Host());
  ASSERT_TRUE(Shows("[x] Containers running locally\n  [ ] Embedded Runtime (Experimental)\n" + embedded_sub +
                    "  [ ] " + alpha + "\n  [x] " + beta + "\n[ ] Run with Quorvane Cloud\n"))
      << Tree(bar);
}

TEST_F(RuntimeMenuTest, ARemovedContextHidesItsItemAndItsReturnShowsTheSameItem) {
  const std::string alpha = "alpha (" + engineSrv->Host() + ")";
  const std::string beta = "beta (" + engine2Srv->Host() + ")";
  const std::string head =
      "[x] Containers running locally\n"
      "  [x] Embedded Runtime (Experimental)\n"
      "    Open logs...\n    Factory reset\n";
  const std::string tail = "[ ] Run with Quorvane Cloud\nStart\n";
  // Before the first reading only the embedded item is there.
  EXPECT_TRUE(Shows(head + tail)) << Tree(bar);
  ASSERT_TRUE(Shows(head + "  [ ] " + alpha + "\n  [ ] " + beta + "\n" + tail)) << Tree(bar);

  ASSERT_FALSE(CLIStore().Remove("beta"));
  ASSERT_TRUE(Shows(head + "  [ ] " + alpha + "\n" + tail)) << Tree(bar);
  // Back with another host: the item keeps its first title.
  AddContext("beta", engineSrv->Host());
  ASSERT_TRUE(Shows(head + "  [ ] " + alpha + "\n  [ ] " + beta + "\n" + tail)) << Tree(bar);
  int betas = 0;
  for (const auto& it : bar.State().items) betas += it.title.rfind("beta (", 0) == 0;
  EXPECT_EQ(betas, 1);
}

}  // namespace
}  // namespace desktop::ui

namespace desktop::ui {
namespace {

// The discovery task hands over one list per tick and never more than the
// taker takes; the section's end stops it even while a list waits, and
// closes the channel so the item task ends too.
TEST(LocalRuntimeTasks, DiscoveryWaitsForItsTakerAndEndsWithTheSection) {
  ::testing::support::TempDir dir{"ui_discovery_test"};
  engine::cli::config::SetDir(dir.Path("cli"));
  base::FakeClock clock;
  auto [sctx, cancel] = base::WithCancel(base::Background());
  auto lists = base::MakeChan<std::vector<velkorclient::LocalRuntime>>();
  auto ended = base::MakeChan<base::Unit>();
  base::Go([&, sctx = sctx] {
    discoverLocalRuntimes(sctx, lists, clock, 2s);
    ended.Close().Ignore();
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  std::optional<std::vector<velkorclient::LocalRuntime>> got;
  EXPECT_FALSE(lists.TryRecv(&got)) << "nothing before the first tick";
  clock.Advance(2s);
  got = lists.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);  // no contexts: the default engine
  EXPECT_EQ((*got)[0].Name, velkorclient::kFallbackName);
  // The next list is offered and waits for its taker.
  clock.Advance(2s);
  clock.Advance(2s);
  cancel();
  base::Select(base::OnRecv(ended), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  EXPECT_TRUE(ended.Closed());
  std::optional<std::vector<velkorclient::LocalRuntime>> rest;
  while (lists.TryRecv(&rest) && rest) {
  }
  EXPECT_TRUE(lists.Closed());
}

// Choices without a running agent are dropped without waiting; the task
// ends with the section.
TEST(LocalRuntimeTasks, ChoicesWithoutAnAgentAreDroppedAndTheTaskEndsWithTheSection) {
  auto [sctx, cancel] = base::WithCancel(base::Background());
  auto processes = base::MakeChan<action::ProcessPtr>();
  auto selections = base::MakeChan<selectedRuntime>();
  auto ended = base::MakeChan<base::Unit>();
  base::Go([sctx = sctx, processes, selections, ended] {
    watchLocalRuntimeClicks(sctx, processes, selections);
    ended.Close().Ignore();
  });
  auto limit = base::WithTimeout(base::Background(), 30s).first;
  for (int i = 0; i < 3; i++) {
    bool taken = false;
    base::Select(base::OnSend(selections, selectedRuntime{"local", "alpha", "unix:///x"},
                              [&](base::Error err) { taken = !err; }),
                 base::OnDone(limit));
    EXPECT_TRUE(taken);
  }
  bool taken = false;
  base::Select(base::OnSend(processes, action::ProcessPtr(), [&](base::Error err) { taken = !err; }),
               base::OnDone(limit));
  EXPECT_TRUE(taken);
  cancel();
  base::Select(base::OnRecv(ended), base::OnDone(limit));
  EXPECT_TRUE(ended.Closed());
}

}  // namespace
}  // namespace desktop::ui
