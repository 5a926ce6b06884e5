// The container watch through a real agent: the local runtime on the
// stand-in engine (lists after events, newest first, without the reaper; a
// destroy hides the row), cloud slots served by a stand-in engine while
// slot 0 stays idle, and the rules that start and end watches.
#include "desktop/pkg/ui/watch.h"

#include <algorithm>


#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "desktop/pkg/ui/containers.h"
#include "desktop/pkg/ui/watch_test.h"
#include "engine/api/types/container/options.h"
#include "testing/engineserver/engine.h"

namespace desktop::ui {
namespace {

using namespace testsupport;
namespace broker = core::broker;
namespace es = ::testing::engineserver;

const std::map<std::string, std::string> kProduct = {{"org.quorvane", "true"}, {"org.quorvane.sessionId", "s1"}};

std::string Row(const std::string& id, const std::string& image, const std::string& status) {
  return id.substr(0, 12) + " / " + image + " (" + status + ")";
}

class ContainerWatchTest : public RunningAgent {
 protected:
  // The section and the watch on the keeper, as the shell registers them.
  void Build(WatchOptions opts = {}) {
    keeper->Subscribe(Containers(bar, ctx, keeper, store));
    keeper->Subscribe(watchContainers(ctx, opts));
    RunKeeper();
  }
};

TEST_F(ContainerWatchTest, LocalRuntimeListsAfterEventsNewestFirstAndADestroyHidesTheRow) {
  // Already there: the reaper, and a container that is not the product's.
  engine->AddContainer({.name = "reaper", .image = "kelmo:1",
                        .labels = {{"org.quorvane", "true"}, {"org.quorvane.kelmo", "true"}}, .state = "running"});
  engine->AddContainer({.name = "other", .image = "nginx", .state = "running"});
  StartRun();
  Build();
  EXPECT_TRUE(Has("Containers (?) (disabled)\n"));

  // Running, but no runtime chosen yet: the cloud without a slot is not set.
  EnterRunning();
  EXPECT_TRUE(Has("Containers (?) (disabled)\n  Terminate all\n"));

  // The reaper alone gives an empty list.
  UseLocalEngine();
  ASSERT_TRUE(Has("Containers (none)\n"));
  // The stream is open (what comes after it asked is sent); nothing more is
  // listed until an event comes (the next tick is minutes away).
  ASSERT_TRUE(Eventually([&] { return engine->EventStreams() > 0; }));
  const size_t before = engineSrv->RequestsTo("/containers/json").size();

  const std::string older = engine->AddContainer(
      {.name = "db", .image = "postgres:16", .labels = kProduct, .state = "running", .created = 1700000000});
  const std::string newer = engine->AddContainer(
      {.name = "cache", .image = "redis:7", .labels = kProduct, .state = "created", .created = 1700000100});
  const std::string want = "Containers (2)\n  Terminate all\n  --- (disabled)\n  " +
                           Row(newer, "redis:7", "created") + "\n    Open terminal\n    Tail logs\n    Terminate\n  " +
                           Row(older, "postgres:16", "up less than a second") +
                           "\n    Open terminal\n    Tail logs\n    Terminate\n";
  ASSERT_TRUE(Has(want));
  // Four events: a listing per event at the very most, fewer when they come in a burst.
  const size_t listings = engineSrv->RequestsTo("/containers/json").size() - before;
  EXPECT_GE(listings, 1u);
  EXPECT_LE(listings, 4u);

  // The stream asked the engine for container events by type alone, which
  // every engine reads alike; the label is picked out by the watch. The
  // agent's own event ingestion streams too; the watch's is the one that
  // asks for the recent past.
  auto events = engineSrv->RequestsTo("/events");
  auto watch = std::find_if(events.rbegin(), events.rend(), [](const auto& r) { return !r.query.Get("since").empty(); });
  ASSERT_NE(watch, events.rend());
  EXPECT_EQ(watch->query.Get("filters"), R"({"type":{"container":true}})");

  // A destroy: one row left, the other hidden but kept.
  auto direct = EngineClient(engineSrv->Host());
  engine::api::types::container::RemoveOptions ro;
  ro.Force = true;
  ASSERT_FALSE(direct->ContainerRemove(base::Background(), newer, ro));
  const std::string all =
      WaitForSnapshot([](const std::string& s) { return s.find("Containers (1)\n") != std::string::npos; });
  EXPECT_NE(all.find("Containers (1)\n  Terminate all\n  --- (disabled)\n  " +
                     Row(older, "postgres:16", "up less than a second") + "\n    Open terminal\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(newer.substr(0, 12)), std::string::npos) << all;
  // The second row is hidden with the title it had.
  EXPECT_NE(bar.Snapshot(true).find(Row(older, "postgres:16", "up less than a second") + " (hidden)"),
            std::string::npos)
      << bar.Snapshot(true);

  // Leaving the running state: unknown again, "Terminate all" hidden.
  Enter(std::make_shared<action::DisabledState>(ctx));
  EXPECT_TRUE(Has("Containers (?) (disabled)\n"));
  EXPECT_EQ(bar.Snapshot().find("Terminate all"), std::string::npos) << bar.Snapshot();
}

// An engine that names a removal "remove" and matches event filters
// against names of its own: the row still goes when its container does.
TEST_F(ContainerWatchTest, ARemovalOnAnEngineWithItsOwnEventNamesHidesTheRow) {
  engine->UseOwnEventNames();
  StartRun();
  Build();
  EnterRunning();
  UseLocalEngine();
  ASSERT_TRUE(Has("Containers (none)\n"));
  ASSERT_TRUE(Eventually([&] { return engine->EventStreams() > 0; }));
  const std::string id = engine->AddContainer({.name = "db", .image = "postgres:16", .labels = kProduct, .state = "running"});
  ASSERT_TRUE(Has("Containers (1)\n"));

  auto direct = EngineClient(engineSrv->Host());
  engine::api::types::container::RemoveOptions ro;
  ro.Force = true;
  ASSERT_FALSE(direct->ContainerRemove(base::Background(), id, ro));
  EXPECT_TRUE(Has("Containers (none)\n")) << bar.Snapshot();
}

// A list that reaches the keeper after its watch ended (a listing that
// finished as the watch was cancelled) is stale: it leaves no row, and the
// list after it is shown as it is.
TEST_F(ContainerWatchTest, AListOfAWatchThatEndedChangesNothing) {
  StartRun();
  Build();
  EnterRunning();
  UseLocalEngine();
  ASSERT_TRUE(Has("Containers (none)\n"));
  auto summary = [](const std::string& id, const std::string& image) {
    engine::api::types::container::Summary c;
    c.ID = id;
    c.Image = image;
    c.Names = std::vector<std::string>{"/" + image.substr(0, image.find(':'))};
    c.Labels = kProduct;
    c.State = "running";
    c.Status = "Up 1 second";
    c.Created = 1700000000;
    return c;
  };
  auto [ended, end] = base::WithCancel(ctx);
  end();
  auto k = process->State();
  // Two stale rows against one live one: a second row would stay behind,
  // hidden with its title.
  const std::string stale(64, 'a'), stale2(64, 'c'), live(64, 'b');
  ASSERT_TRUE(k->Submit(
      ContainersDiscoveredAction{std::vector{summary(stale, "redis:7"), summary(stale2, "redis:7")}, ended}));
  ASSERT_TRUE(k->Submit(ContainersDiscoveredAction{std::vector{summary(live, "nginx:1")}, ctx}));
  // What is checked is what is waited for: the live list's row under its
  // title, and no row of the stale one, hidden or not.
  ASSERT_TRUE(Has("Containers (1)\n  Terminate all\n  --- (disabled)\n  " + live.substr(0, 12) + " / nginx:1 ("));
  EXPECT_EQ(bar.Snapshot(true).find("redis:7"), std::string::npos) << bar.Snapshot(true);
}

TEST_F(ContainerWatchTest, WithoutEventsTheTimerStillListsAndTheAgentsEndEndsTheWatch) {
  // The engine's event endpoint fails every time.
  engineSrv->Reply("GET", "/events", es::ErrorJSON(500, "events are down"));
  StartRun();
  // The timer's three minutes, shortened.
  Build({.listInterval = 1s});
  EnterRunning();
  UseLocalEngine();
  ASSERT_TRUE(Has("Containers (none)\n"));
  const std::string id = engine->AddContainer(
      {.name = "db", .image = "postgres:16", .labels = kProduct, .state = "running", .created = 1700000000});
  EXPECT_TRUE(Has("Containers (1)\n  Terminate all\n  --- (disabled)\n  " +
                  Row(id, "postgres:16", "up less than a second") + "\n"));
  EXPECT_TRUE(Eventually([&] { return !agent::testsupport::Lines(*rec, "Failed to watch for container events, retrying...").empty(); }));

  // The run ends: so does its watch, at once, whatever its waits.
  process->Stop();
  EXPECT_TRUE(Eventually([&] { return !agent::testsupport::Lines(*rec, "Stopped container watch").empty(); }, 20s));
  const size_t listed = engineSrv->RequestsTo("/containers/json").size();
  base::Select(base::OnDone(base::WithTimeout(base::Background(), 2500ms).first));  // two more ticks' time
  EXPECT_EQ(engineSrv->RequestsTo("/containers/json").size(), listed) << "a watch outlived its agent";
}

// The cloud runtime of the test: slot i's worker is the engine at
// hosts[i] behind a proxy; a call without a slot gets the idle answers.
class SlotsServe : public actor::Actor {
 public:
  explicit SlotsServe(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  void Receive(actor::Context& ctx) override {
    const actor::Message& m = ctx.Message();
    if (m.Is<actor::Started>()) {
      auto [c, cancel] = base::WithCancel(base::Background());
      cancel_ = cancel;
      for (size_t i = 0; i < hosts_.size(); ++i) {
        auto dialer = core::tunnel::NewLocalVelkorDialer(hosts_[i]);
        proxies_.push_back(dialer ? core::velkor::NewAPIProxy(c, *dialer, "l-" + std::to_string(i),
                                                              core::logs::Logger())
                                  : core::lease::manage::idleStateHandler());
      }
    } else if (m.Is<actor::Stopping>()) {
      if (cancel_) cancel_();
    } else if (const auto* r = m.As<core::lease::manage::HandlerRequest>()) {
      auto [slot, direct] = core::lease::IsDirectRoute(r->ctx);
      const bool known = direct && slot >= 0 && static_cast<size_t>(slot) < proxies_.size();
      ctx.Respond(core::lease::manage::HandlerReply{known ? proxies_[static_cast<size_t>(slot)]
                                                          : core::lease::manage::idleStateHandler()});
    }
  }

 private:
  std::vector<std::string> hosts_;
  base::CancelFunc cancel_;
  std::vector<base::http::HandlerPtr> proxies_;
};

TEST_F(ContainerWatchTest, CloudCountsTheContainersOfEverySlotWithAWorker) {
  // Slot 0's worker would be a second engine.
  auto second = es::Server::StartUnix();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto engine0 = es::Engine::Install(**second);
  const std::string id0 = engine0->AddContainer(
      {.name = "web", .image = "nginx:1", .labels = kProduct, .state = "running", .created = 1700000200});
  const std::string id = engine->AddContainer(
      {.name = "db", .image = "postgres:16", .labels = kProduct, .state = "running", .created = 1700000000});
  const std::vector<std::string> hosts = {(*second)->Host(), engineSrv->Host()};
  StartRun([hosts](agent::Options& o) {
    o.managerOptions = {
        core::lease::manage::WithCapacity(2),
        core::lease::manage::WithRuntime("qxc", [hosts](core::lease::manage::ManagerActor&, const std::string&,
                                                        const std::string&) {
          return core::lease::manage::RuntimeChild{
              actor::Props::FromProducer([hosts] { return std::make_unique<SlotsServe>(hosts); }), "leases"};
        })};
  });
  Build();
  EnterRunning();
  EXPECT_TRUE(Has("Containers (?) (disabled)\n"));

  // A lease for slot 1 alone: its containers count, slot 0 stays idle.
  auto k = process->State();
  ASSERT_TRUE(k->Submit(broker::ObtainedLeaseAction{.Idx = 1, .LeaseID = "l-slot-1"}));
  const std::string one = Row(id, "postgres:16", "up less than a second");
  ASSERT_TRUE(Has("Containers (1)\n  Terminate all\n  --- (disabled)\n  " + one + "\n"));
  EXPECT_TRUE(Eventually([&] { return !engineSrv->RequestsTo("/events").empty(); })) << "slot 1's events";
  EXPECT_TRUE((*second)->RequestsTo("/containers/json").empty()) << "slot 0 is idle";

  // Slot 0 gets a worker too: both slots' containers, newest first.
  ASSERT_TRUE(k->Submit(broker::ObtainedLeaseAction{.Idx = 0, .LeaseID = "l-slot-0"}));
  const std::string both = Row(id0, "nginx:1", "up less than a second");
  ASSERT_TRUE(Has("Containers (2)\n  Terminate all\n  --- (disabled)\n  " + both +
                  "\n    Open terminal\n    Tail logs\n    Terminate\n  " + one + "\n"));
  // Slot 0 goes idle again; slot 1 still serves.
  ASSERT_TRUE(k->Submit(broker::PassivationAction{.Idx = 0}));
  EXPECT_TRUE(Has("Containers (1)\n  Terminate all\n  --- (disabled)\n  " + one + "\n"));

  // The last slot with a worker goes idle: not set.
  ASSERT_TRUE(k->Submit(broker::PassivationAction{.Idx = 1}));
  EXPECT_TRUE(Has("Containers (?) (disabled)\n"));
}

TEST(ContainerWatchRules, WhenWatchesStartAndEnd) {
  const base::Context ctx = base::Background();
  auto cloud = [&](std::vector<std::pair<int, std::string>> active) {
    auto s = std::make_shared<broker::CloudState>(ctx);
    for (auto& [idx, lease] : active) {
      auto info = broker::NewConnectionInfo(idx);
      info.Active = true;
      info.Lease.ID = lease;
      s->Info[idx] = info;
    }
    return broker::EngineStatePtr(s);
  };
  auto local = std::make_shared<broker::LocalState>(ctx, broker::Quota{}, broker::LocalRuntime{.Name = "default"});
  auto embedded = std::make_shared<broker::EmbeddedState>(ctx, broker::Quota{});
  struct Case {
    std::string name;
    Action action;
    broker::EngineStatePtr next;
    bool cancel, watch;
    std::vector<int> slots;
  } cases[] = {
      {"no state", Action(broker::QuotaUpdateAction{}), nullptr, false, false, {}},
      {"cloud without slots", core::keeper::InitAction(), cloud({}), true, false, {}},
      {"a picked zone has no worker yet", Action(broker::PickedServerAction{.Idx = 0}), cloud({{0, ""}}), true, false, {}},
      {"lease for slot 3 alone", Action(broker::ObtainedLeaseAction{.Idx = 3, .LeaseID = "l3"}), cloud({{3, "l3"}}),
       false, true, {3}},
      {"lease for slot 0", Action(broker::ObtainedLeaseAction{.Idx = 0, .LeaseID = "l0"}),
       cloud({{0, "l0"}, {3, "l3"}}), false, true, {0, 3}},
      {"a report changes nothing", Action(broker::ConnectionReportAction{.Idx = 0}), cloud({{0, "l0"}}), false, false,
       {0}},
      {"passivation with a slot left", Action(broker::PassivationAction{.Idx = 0}), cloud({{3, "l3"}}), false, true,
       {3}},
      {"passivation of the last slot", Action(broker::PassivationAction{.Idx = 3}), cloud({}), true, false, {}},
      {"switch to a local engine", Action(broker::RuntimeChangedAction{.Type = broker::kRuntimeLocal}), local, true,
       true, {}},
      {"local engine, other action", Action(broker::QuotaUpdateAction{}), local, false, false, {}},
      {"embedded chosen", Action(broker::RuntimeChangedAction{.Type = broker::kRuntimeEmbedded}), embedded, true,
       false, {}},
      {"embedded started", Action(broker::EmbeddedRuntimeStartedAction{}), embedded, false, true, {}},
      {"back to the cloud", Action(broker::RuntimeChangedAction{.Type = broker::kRuntimeQXC}), cloud({}), true, false,
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCancelWatch(c.action, nullptr, c.next), c.cancel) << c.name;
    EXPECT_EQ(shouldDoWatch(c.action, nullptr, c.next), c.watch) << c.name;
    EXPECT_EQ(watchedSlots(c.next), c.slots) << c.name;
  }
}

}  // namespace
}  // namespace desktop::ui
