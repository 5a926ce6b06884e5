// The cloud submenu on a real UI keeper whose starts run real agents against
// the stand-in cloud: the connection description and its copy through the
// GTK clipboard under Xvfb, turbo mode's restart, the self-check items with
// their notifications, and the worker terminal started through a stand-in
// terminal emulator that records its arguments.
// Before desktop::ui::agent exists: the notifier's header names ::agent as "agent".
#include "desktop/pkg/ui/notifier/notifier.h"
#include "desktop/pkg/ui/cloud_menu.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "actor/actor.h"
#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/version/version.h"
#include "base/task.h"
#include "desktop/pkg/menubar/gtk_tray.h"
#include "desktop/pkg/menubar/loop.h"
#include "desktop/pkg/ui/agent/peers_test.h"
#include "desktop/pkg/ui/checks/checks.h"
#include "testing/xsession/xsession.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using namespace agent::testsupport;
using core::keeper::Action;
namespace broker = core::broker;
namespace manage = core::lease::manage;

// Keeps what the notifier shows.
class RecordingPresenter : public notifier::Presenter {
 public:
  base::Error Show(const notifier::Shown& s) override {
    {
      std::lock_guard lk(mu);
      shown.push_back(s);
    }
    cv.notify_all();
    return base::Error();
  }
  // The n-th notification (from 1), within 60 s.
  std::optional<notifier::Shown> Nth(size_t n) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 60s, [&] { return shown.size() >= n; })) return std::nullopt;
    return shown[n - 1];
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return shown.size();
  }
  std::mutex mu;  // guards shown
  std::condition_variable cv;
  std::vector<notifier::Shown> shown;
};

// A cloud runtime stand-in that serves every request from the stand-in
// engine, as a connected worker would.
class EngineBackedCloud : public actor::Actor {
 public:
  explicit EngineBackedCloud(std::string host) : host_(std::move(host)) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>()) {
      std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
      auto dialer = core::tunnel::NewLocalVelkorDialer(host_);
      if (dialer.ok()) proxy_ = core::velkor::NewAPIProxy(ctx_, *dialer, "lease-standin", core::logs::Slog());
    } else if (m.Is<actor::Stopping>()) {
      if (cancel_) cancel_();
    } else if (m.Is<manage::HandlerRequest>()) {
      ctx.Respond(manage::HandlerReply{proxy_});
    }
  }

 private:
  std::string host_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::http::HandlerPtr proxy_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CloudMenuTest : public ::testing::Test, public Peers {
 protected:
  void SetUp() override {
    // No file sync daemon: the submenu needs none, and its RPC
    // client's cancel can race a call's end under load.
    ASSERT_EQ(::setenv("QX_CLOUD_BIND_MOUNTS_ENABLED", "false", 1), 0);
    Start();
    SignIn();
    core::reporting::SetAnalyticsSettings({});  // usage events go nowhere
    core::logs::SetLogger(logger);  // the sections without a logger log on the process's
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", dir.Path("cache-home").c_str(), 1), 0);  // the notifier's icon
    presenter = std::make_shared<RecordingPresenter>();
    notifier::Init({notifier::WithPresenter(presenter)});
    base::Go([ctx = shellCtx] { notifier::Dispatch(ctx); }, "test-notifier");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << Dump(*rec) << bar.Snapshot(true);
    if (running) keeper->Submit(action::ExitAction{});
    cancelShell();
    if (running) base::Select(base::OnRecv(runDone), base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  }

  // Builds the submenu under a cloud item of the test's own, starts the
  // keeper and an agent, and waits until it runs. Its cloud runtime serves
  // from the stand-in engine and never reports to the keeper itself, unless
  // the agent's own is asked for.
  void Build(bool ownCloudRuntime = false) {
    std::vector<manage::Option> managerOptions;
    if (!ownCloudRuntime) {
      managerOptions.push_back(manage::WithRuntime(
          "qxc", [host = engineSrv->Host()](manage::ManagerActor&, const std::string&, const std::string&) {
            return manage::RuntimeChild{
                actor::Props::FromProducer([host] { return std::make_unique<EngineBackedCloud>(host); }), "leases"};
          }));
    }
    auto s = std::make_shared<action::Services>();
    s->logger = logger;
    s->tokenSettings = cloud->settings;
    s->startOptions = Opts();
    s->startOptions.managerOptions = std::move(managerOptions);
    s->startOptions.checks = [](const agent::CheckInputs& in) {
      return std::vector<core::diagnosis::Check>{
          checks::NewDiscoveryCheck(in.discoveryEndpoint, in.tokenSource, in.installationID, in.timeout, in.keeper,
                                    in.logger),
          checks::NewContainerCreateCheck(in.address, in.timeout)};
    };
    services = s;
    keeper = action::NewUIKeeper(logger);
    auto parent = bar.AddMenuItemCheckbox("Quorvane Cloud", "", true);
    for (auto sub : {ConnectionInfo(parent, store->InstallationID()), Turbo(parent, keeper, cfg, store, services),
                     ConnectToWorker(parent, shellCtx, store), SelfDiagnosis(parent, cfg, store, logger)}) {
      keeper->Subscribe(std::move(sub));
    }
    for (const auto& it : bar.State().items) ids.emplace(it.title, it.id);
    // After the sections: when it sees a state, they have seen it.
    keeper->Subscribe([steps = steps](const Action& a, const action::UIStatePtr&, const action::UIStatePtr& next) {
      if (a) (void)steps.TrySend(next);
    });
    running = true;
    base::Go([k = keeper, ctx = shellCtx, done = runDone] {
      k->Run(std::make_shared<action::DisabledState>(ctx));
      done.Close().Ignore();
    });
    keeper->Submit(action::StartAction{.keeper = keeper, .conf = cfg, .store = store, .services = services});
    ASSERT_TRUE(WaitRunning());
  }

  // The next RunningState within 60 s; its agent's engine actions then
  // reach `engine` after the sections' subscriptions.
  bool WaitRunning() {
    auto [wctx, cancel] = base::WithTimeout(base::Background(), 60s);
    for (;;) {
      std::optional<action::UIStatePtr> got;
      base::Select(base::OnRecv(steps, [&](std::optional<action::UIStatePtr> s) { got = std::move(s); }),
                   base::OnDone(wctx));
      if (!got) return false;
      if (auto r = std::dynamic_pointer_cast<const action::RunningState>(*got)) {
        process = r->Agent;
        engine = base::MakeChan<std::string>(256);
        process->State()->Subscribe([ch = engine](const Action& a, const broker::EngineStatePtr&,
                                                  const broker::EngineStatePtr&) {
          if (a) (void)ch.TrySend(std::string(a.TypeName()));
        });
        finished = base::MakeChan<core::diagnosis::Run>(16);
        process->State()->Subscribe([ch = finished](const Action& a, const broker::EngineStatePtr&,
                                                    const broker::EngineStatePtr&) {
          if (const auto* d = a.As<broker::SelfDiagnosisFinishedAction>()) (void)ch.TrySend(d->Checks);
        });
        return true;
      }
    }
  }

  // Submits a to the running agent's keeper and waits until the sections
  // have rendered it.
  template <typename A>
  void Engine(A a) {
    Action act(std::move(a));
    const std::string name(act.TypeName());
    process->State()->Submit(std::move(act));
    ASSERT_TRUE(WaitEngine(name)) << name;
  }
  bool WaitEngine(const std::string& name) {
    auto [wctx, cancel] = base::WithTimeout(base::Background(), 60s);
    for (;;) {
      std::optional<std::string> got;
      base::Select(base::OnRecv(engine, [&](std::optional<std::string> s) { got = std::move(s); }),
                   base::OnDone(wctx));
      if (!got) return false;
      if (*got == name) return true;
    }
  }

  menubar::ItemState Item(const std::string& first_title) {
    return bar.Item(ids.at(first_title)).State();
  }
  // Clicks until the item's click task takes it.
  bool Click(const std::string& first_title) {
    return Eventually([&] { return bar.Click(ids.at(first_title)); });
  }

  std::shared_ptr<RecordingPresenter> presenter;
  std::pair<base::Context, base::CancelFunc> shell = base::WithCancel(base::Background());
  base::Context shellCtx = shell.first;
  base::CancelFunc cancelShell = shell.second;
  menubar::Menu bar;
  std::map<std::string, uint32_t> ids;
  action::ServicesPtr services;
  std::shared_ptr<UIKeeper> keeper;
  base::Chan<action::UIStatePtr> steps = base::MakeChan<action::UIStatePtr>(256);
  base::Chan<base::Unit> runDone = base::MakeChan<base::Unit>();
  bool running = false;
  agent::ProcessPtr process;
  base::Chan<std::string> engine;
  base::Chan<core::diagnosis::Run> finished;  // the runs of the running agent
};

TEST_F(CloudMenuTest, ConnectionInfoFollowsTheSlotsAndIsCopiedToTheClipboard) {
  ASSERT_FALSE(::testing::xsession::UseSharedDisplay());
  ASSERT_FALSE(::testing::xsession::UseSharedBus());
  Build();
  EXPECT_TRUE(Item("Connected").hidden);

  // A slot that is active before it has a lease: connecting.
  Engine(broker::PickedServerAction{.Idx = 1, .ID = "Z1", .Latency = 0ms, .Server = "z1.test"});
  EXPECT_EQ(Item("Connected").title, "Connecting...");
  EXPECT_TRUE(Item("Connected").disabled);
  EXPECT_FALSE(Item("Connected").hidden);
  EXPECT_TRUE(Item("Lease").hidden);

  Engine(broker::PickedServerAction{.Idx = 0, .ID = "Z", .Latency = 23460us, .Server = "z.test"});
  Engine(broker::ObtainedLeaseAction{.Idx = 0, .DatacenterID = "Z", .LeaseID = "L"});
  Engine(broker::ConnectionReportAction{.Idx = 0, .Latency = 23460us, .Read = 1500, .Write = 20});
  Engine(broker::ObtainedLeaseAction{.Idx = 1, .DatacenterID = "Z1", .LeaseID = "L1"});
  Engine(broker::PassivationAction{.Idx = 1, .PreviousLeaseID = "L1"});
  Engine(broker::ObtainedLeaseAction{.Idx = 2, .DatacenterID = "Z2", .LeaseID = ""});  // no lease: no lines

  EXPECT_EQ(Item("Connected").title, "Connected");
  EXPECT_FALSE(Item("Connected").disabled);
  EXPECT_EQ(Item("Info").title, "Connected to: [0] Z (23.5ms), [1] Z1");
  EXPECT_FALSE(Item("Info").hidden);
  EXPECT_EQ(Item("Lease").title, "Workers: [0] L (ACTIVE), [1] L1 (PASSIVE)");
  EXPECT_EQ(Item("R/W").title, "Data [0]: R:1.5kB, W:20 B, Data [1]: R:0B, W:0B");
  EXPECT_FALSE(Item("Copy to clipboard").hidden);
  const std::string want = core::version::UserAgent() +
                           "\nConnected to: \n-[0] Z (23.5ms)\n-[1] Z1"
                           "\nWorkers: \n-[0] L (ACTIVE)\n-[1] L1 (PASSIVE)"
                           "\nInstallation ID: " +
                           store->InstallationID() + "\nData [0]: R:1.5kB, W:20 B\nData [1]: R:0B, W:0B";

  // The copy, through the tray's loop and the desktop's clipboard.
  std::string copied;
  base::Error loop_err;
  auto ready = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    if (!Click("Copy to clipboard")) {
      loop_err = base::New("the copy item took no click");
    } else {
      Eventually([&] {
        loop_err = menubar::gtk::RunOnLoop(ctx, [&] {
          gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          copied = text ? text : "";
          g_free(text);
        });
        return loop_err || copied == want;
      });
    }
    menubar::Quit();
  };
  base::Error no_tray;
  ASSERT_FALSE(menubar::Run(bar, {.ready = ready, .exit = {}, .no_tray = [&](const base::Error& why) {
                                    no_tray = why;
                                  }}));
  ASSERT_FALSE(no_tray) << no_tray.Message();
  ASSERT_FALSE(loop_err) << loop_err.Message();
  EXPECT_EQ(copied, want);

  // No active slot: the item goes, the text still follows.
  Engine(broker::PassivationAction{.Idx = 0, .PreviousLeaseID = "L"});
  Engine(broker::PassivationAction{.Idx = 1, .PreviousLeaseID = "L1"});
  Engine(broker::PassivationAction{.Idx = 2, .PreviousLeaseID = ""});
  EXPECT_TRUE(Item("Connected").hidden);
  EXPECT_TRUE(Item("Lease").hidden);
  EXPECT_EQ(Item("R/W").title, "Data [0]: R:1.5kB, W:20 B, Data [1]: R:0B, W:0B");

  // Leaving the running state hides the description.
  keeper->Submit(action::DisableAction{});
  EXPECT_TRUE(Eventually([&] { return Item("Copy to clipboard").hidden && Item("Info").hidden; }));
}

// The lease actors that logged their start since the log was cleared.
std::set<std::string> StartedSlots(const core::logs::RecordingHandler& rec) {
  std::set<std::string> slots;
  for (const auto& r : rec.Records()) {
    auto actor = core::logs::Find(r, "actor");
    auto type = core::logs::Find(r, "type");
    if (!actor || !type || type->Text() != "actor::Started") continue;
    const std::string id = actor->Text();
    const auto at = id.rfind("/lease-");
    if (at == std::string::npos) continue;
    slots.insert(id.substr(at + 1, id.find('$', at) - at - 1));
  }
  return slots;
}

TEST_F(CloudMenuTest, TurboModeStoresTheSettingAndRestartsTheAgent) {
  Build(/*ownCloudRuntime=*/true);
  EXPECT_FALSE(Item("Turbo mode").checked);
  EXPECT_FALSE(Item("Turbo mode").disabled);
  const std::set<std::string> one{"lease-0"};
  EXPECT_TRUE(Eventually([&] { return StartedSlots(*rec) == one; }));

  struct Case {
    bool checked;
    uint64_t concurrency;
    std::string line;
    std::set<std::string> slots;
  } cases[] = {
      {true, 4, "Enabled Turbo Mode", {"lease-0", "lease-1", "lease-2", "lease-3"}},
      {false, 1, "Disabled Turbo Mode", one},
  };
  for (const auto& c : cases) {
    auto before = process;
    rec->Clear();
    ASSERT_TRUE(Click("Turbo mode"));
    ASSERT_TRUE(WaitRunning()) << c.line;
    EXPECT_NE(process, before) << "a new agent run";
    EXPECT_EQ(Item("Turbo mode").checked, c.checked);
    EXPECT_EQ(cfg->MaxConcurrency(), c.concurrency);
    auto lines = Lines(*rec, c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    if (c.checked) EXPECT_EQ(core::logs::Find(lines[0], "concurrency")->Text(), "4");
    EXPECT_TRUE(Eventually([&] { return StartedSlots(*rec) == c.slots; })) << c.line;
  }
}

TEST_F(CloudMenuTest, TurboModeStaysDisabledForAnAccountWithoutIt) {
  cfg->SetMaxConcurrency(4);
  // A user whose token says turbo mode is off.
  base::json::Value claims, features;
  claims["sub"] = "user|2";
  claims["name"] = "Ada";
  claims[cloud->cloud->WebURL() + "/org_id"] = "org-1";
  features["turbo_mode"] = false;
  claims[cloud->cloud->WebURL() + "/features"] = features;
  cloud->cloud->AddRefreshToken("ru-2", ::testing::cloud::Account{cloud->settings.user_client_id, claims});
  Store(std::string(core::token::kUserTokenPrefix) + "ru-2");
  Build();
  EXPECT_TRUE(Eventually([&] { return Item("Turbo mode").disabled; }));
  EXPECT_FALSE(bar.Click(ids.at("Turbo mode")));
  EXPECT_EQ(cfg->MaxConcurrency(), 1u);
}

TEST_F(CloudMenuTest, SelfCheckShowsAFailureThenASuccessWithTheirNotifications) {
  Build();
  EXPECT_FALSE(Item("Run self-check...").hidden);
  EXPECT_FALSE(Item("Run self-check...").disabled);

  // Both of the discovery check's attempts fail; the zone answers later.
  cloud->leases->AddZone("eu-1");
  cloud->leases->Script("GET", "/zones", {{.status = 500, .body = "x"}, {.status = 500, .body = "x"}});
  ASSERT_TRUE(Click("Run self-check..."));
  ASSERT_TRUE(WaitEngine("broker::SelfDiagnosisFinishedAction"));
  EXPECT_EQ(Item("Self check failed").title, "[X]: Workloads discovery should be accessible (something went wrong)");
  EXPECT_FALSE(Item("Self check failed").hidden);
  EXPECT_EQ(Item("Run self-check...").title, "Re-run self-check...");
  EXPECT_FALSE(Item("Run self-check...").disabled);
  EXPECT_TRUE(Item("Self check successful").hidden);
  auto failed = presenter->Nth(1);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title, "Workloads discovery should be accessible");
  EXPECT_NE(failed->body.find("Does your network allow outbound connections?"), std::string::npos);

  // With everything up: the zone answers and the container runs.
  ASSERT_TRUE(Click("Run self-check..."));
  ASSERT_TRUE(WaitEngine("broker::SelfDiagnosisFinishedAction"));
  EXPECT_FALSE(Item("Self check successful").hidden);
  EXPECT_TRUE(Item("Self check successful").checked);
  EXPECT_TRUE(Item("Self check failed").hidden);
  EXPECT_TRUE(Item("Run self-check...").hidden);
  auto ok = presenter->Nth(2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, "Ready to run tests!");
  EXPECT_EQ(ok->body, "Internal checks finished successfully, now you can start testing!");
  EXPECT_FALSE(engineSrv->RequestsTo("/containers/create").empty());

  // A traffic report puts an empty run in place: success, no notification.
  Engine(broker::ConnectionReportAction{.Idx = 0, .Latency = 1ms, .Read = 1, .Write = 1});
  EXPECT_FALSE(Item("Self check successful").hidden);
  EXPECT_EQ(presenter->Count(), 2u);
  // The next UI action hides the result.
  keeper->Submit(action::OpenEmbeddedLogsAction{});
  EXPECT_TRUE(Eventually([&] { return Item("Self check successful").hidden; }));
}

TEST_F(CloudMenuTest, ASwitchBetweenCloudAndLocalEngineCancelsARunningSelfCheck) {
  Build();
  // The zone list would answer only after the check's own limit.
  cloud->leases->Script("GET", "/zones", {{.status = 500, .body = "x", .delay = 10min}});
  const size_t asked = cloud->leases->Requests("GET", "/zones").size();
  ASSERT_TRUE(Click("Run self-check..."));
  ASSERT_TRUE(cloud->leases->WaitRequests("GET", "/zones", asked + 1, 60s));
  Engine(broker::RuntimeChangedAction{.Type = broker::kRuntimeLocal, .Runtime = {.Name = "default"}});
  std::optional<core::diagnosis::Run> run;
  base::Select(base::OnRecv(finished, [&](std::optional<core::diagnosis::Run> r) { run = std::move(r); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->Checks.size(), 1u);
  EXPECT_NE(run->Checks[0].Error().find("context canceled"), std::string::npos) << run->Checks[0].Error();
  // A result that arrives on a local engine shows nothing.
  ASSERT_TRUE(WaitEngine("broker::SelfDiagnosisFinishedAction"));
  EXPECT_TRUE(Item("Self check failed").hidden);
  EXPECT_TRUE(Item("Self check successful").hidden);
}

TEST_F(CloudMenuTest, WorkerTerminalStartsTheConnectCommandAsSeparateArguments) {
  // The stand-in terminal emulator writes each argument on a line of its own.
  const std::string bin = dir.Path("bin");
  const std::string record = dir.Path("terminal-args");
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/x-terminal-emulator");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << ".tmp'\nmv '" << record
           << ".tmp' '" << record << "'\n"
           << "[ \"$4\" = l-exit-3 ] && exit 3\nexit 0\n";
  }
  ASSERT_EQ(::chmod((bin + "/x-terminal-emulator").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::setenv("PATH", (bin + ":" + path).c_str(), 1), 0);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();

  Build();
  EXPECT_TRUE(Item("Open terminal").disabled) << "no active slot 0 yet";
  Engine(broker::PickedServerAction{.Idx = 0, .ID = "Z", .Latency = 0ms, .Server = "z.test"});
  EXPECT_FALSE(Item("Open terminal").disabled);

  struct Case {
    std::string lease;
    std::string argv;   // the recorded arguments, or empty when none may start
    std::string error;  // the logged error, or empty when none
  } cases[] = {
      {"l-7f3a.worker_1", "-e\n" + exe + "\nconnect\nl-7f3a.worker_1\n", ""},
      {"l-exit-3", "-e\n" + exe + "\nconnect\nl-exit-3\n", "exit status 3"},
      {"", "", "no active lease found"},
      {"a b\"; touch /tmp/pwned", "", "invalid lease id"},
      {"--help", "", "invalid lease id"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record);
    rec->Clear();
    store->OverrideLease(0, core::state::Lease{.ID = c.lease});
    ASSERT_TRUE(Click("Open terminal")) << c.lease;
    if (!c.argv.empty()) {
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); })) << c.lease;
      EXPECT_EQ(ReadFile(record), c.argv);
    }
    if (c.error.empty()) continue;
    ASSERT_TRUE(Eventually([&] { return !Lines(*rec, "Failed to connect to worker").empty(); })) << c.lease;
    auto line = Lines(*rec, "Failed to connect to worker")[0];
    EXPECT_EQ(line.level, core::logs::Level::Error);
    EXPECT_NE(core::logs::Find(line, "err")->Text().find(c.error), std::string::npos) << c.lease;
    if (c.argv.empty()) EXPECT_FALSE(std::filesystem::exists(record)) << c.lease;
  }

  // A local engine: nothing to open.
  Engine(broker::RuntimeChangedAction{.Type = broker::kRuntimeLocal, .Runtime = {.Name = "default"}});
  EXPECT_TRUE(Item("Open terminal").disabled);
}

}  // namespace
}  // namespace desktop::ui
