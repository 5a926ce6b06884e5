/*
 * Drives the transition function with single actions and with chains of them, and compares the
 * resulting states field by field or by pointer. Pointer equality is the test for "no effect",
 * because a rebuilt state with equal fields would still be a new object. A fake clock is moved
 * between steps, so each time stamp shows which action wrote it. The last tests cover the byte
 * formatting and the slot lookup on their own.
 */
#include "agent/pkg/broker/transitions.h"

#include <gtest/gtest.h>

#include "agent/pkg/broker/byte_count.h"

// Actions are written with designated initializers naming only the fields
// a case is about; g++ 12 warns about the others even though they have
// default member initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace agent::broker {
namespace {

using namespace std::chrono_literals;

// Supplies a fake clock and a context to the tests, with helpers to apply an action, view a state
// as a cloud state and build a failed self-check run.
class TransitionsTest : public ::testing::Test {
 protected:
  // The transition function keeps no state of its own, so building it anew for each call makes no
  // difference.
  EngineStatePtr Do(const EngineStatePtr& s, keeper::Action a) { return Transitions(clock_)(s, a); }
  // Wraps a plain action struct. An argument that is already a keeper::Action picks the
  // non-template overload above, so this does not call itself.
  template <typename A>
  EngineStatePtr Do(const EngineStatePtr& s, A a) {
    return Do(s, keeper::Action(std::move(a)));
  }
  // The reference points into the state that s owns. Tests that reassign s therefore keep such
  // references inside a block.
  static const CloudState& Cloud(const EngineStatePtr& s) {
    auto* c = dynamic_cast<const CloudState*>(s.get());
    EXPECT_NE(c, nullptr) << "not a cloud state";
    return *c;
  }
  // Gets its run by executing real checks that all fail, one per id, instead of filling in a
  // result by hand.
  diagnosis::Run FailedRun(std::vector<std::string> ids) {
    std::vector<diagnosis::Check> checks;
    for (auto& id : ids) {
      checks.push_back(diagnosis::NewCheck(id, id, "", "", 2, 0,
                                           [](const base::Context&) { return base::New("failed"); }));
    }
    diagnosis::Diagnosis d(checks, clock_);
    d.Run(base::Background(), logs::Slog());
    return d.Executed();
  }
  static std::vector<std::string> Ids(const diagnosis::Run& run) {
    std::vector<std::string> ids;
    for (const auto& c : run.Checks) ids.push_back(c.id());
    return ids;
  }

  base::FakeClock clock_;
  // A derived context rather than the plain background one, so that comparing impl() shows this
  // very context was carried along.
  base::Context ctx_ = base::WithCancel(base::Background()).first;
};

// Follows slot 1 from discovery through pick, lease, report and extension to passivation, each
// step building on the state before it.
TEST_F(TransitionsTest, AWholeCloudCycle) {
  const base::Time t0 = clock_.Now();
  EngineStatePtr s = NewCloudState(ctx_, clock_);
  // Two failed checks, because a pick drops only "discovery" while a connection report clears them
  // all.
  s = Do(s, SelfDiagnosisFinishedAction{FailedRun({"discovery", "container-create"})});
  EXPECT_EQ(Ids(Cloud(s).DiagnosisRun), (std::vector<std::string>{"discovery", "container-create"}));

  clock_.Advance(1s);
  // Discovery only creates the entry: it equals a new one and is not active yet.
  s = Do(s, DiscoveryRequestedAction{.Idx = 1});
  EXPECT_EQ(Cloud(s).Info.at(1), NewConnectionInfo(1));
  EXPECT_EQ(Cloud(s).Info.at(1).DC.Read, "0B");
  EXPECT_FALSE(Cloud(s).IsActive());

  clock_.Advance(1s);
  s = Do(s, PickedServerAction{.Idx = 1, .ID = "eu-1", .Latency = 40ms, .Server = "eu-1.example"});
  {
    const auto& c = Cloud(s);
    EXPECT_TRUE(c.Info.at(1).Active);
    EXPECT_EQ(c.Info.at(1).DC.ID, "eu-1");
    EXPECT_EQ(c.Info.at(1).DC.Latency, 40ms);
    EXPECT_EQ(c.Latencies.Latest, (std::map<std::string, base::Duration>{{"eu-1", 40ms}}));
    EXPECT_EQ(c.Latencies.Updated, t0 + 2s);
    EXPECT_EQ(Ids(c.DiagnosisRun), std::vector<std::string>{"container-create"});
    // Dropping a check also restamps the run: two advances of one second give t0 + 2s.
    EXPECT_EQ(c.DiagnosisRun.StartedAt, t0 + 2s);
    EXPECT_TRUE(c.IsActive());
  }

  clock_.Advance(1s);
  // The lease comes from another zone than the one picked, which shows that the lease's zone id
  // replaces the picked one.
  s = Do(s, ObtainedLeaseAction{.Idx = 1, .DatacenterID = "eu-2", .Endpoint = "https://eu-2.example",
                                .LeaseID = "w-1", .IgnoredDCs = {"eu-1"}, .AcquisitionDuration = 3s});
  {
    const auto& slot = Cloud(s).Info.at(1);
    EXPECT_TRUE(slot.Active);
    EXPECT_EQ(slot.Lease.ID, "w-1");
    EXPECT_EQ(slot.DC.ID, "eu-2");
    EXPECT_EQ(slot.DC.Endpoint, "https://eu-2.example");
    EXPECT_EQ(slot.DC.IgnoredDCs, std::vector<std::string>{"eu-1"});
    EXPECT_EQ(slot.DC.Latency, 40ms);  // stays from the pick
    // The run is restamped although the "discovery" check was already gone after the pick.
    EXPECT_EQ(Cloud(s).DiagnosisRun.StartedAt, t0 + 3s);
  }

  clock_.Advance(1s);
  s = Do(s, ConnectionReportAction{.Idx = 1, .Latency = 25ms, .Read = 1500000, .Write = 999});
  {
    const auto& c = Cloud(s);
    EXPECT_EQ(c.Info.at(1).DC.Latency, 25ms);
    EXPECT_EQ(c.Info.at(1).DC.Read, "1.5MB");
    EXPECT_EQ(c.Info.at(1).DC.Write, "999 B");
    // The pick filed 40ms under eu-1. The slot has since moved to eu-2, so the report adds 25ms
    // there and leaves the older entry alone.
    EXPECT_EQ(c.Latencies.Latest, (std::map<std::string, base::Duration>{{"eu-1", 40ms}, {"eu-2", 25ms}}));
    EXPECT_EQ(c.Latencies.Updated, t0 + 4s);
    EXPECT_TRUE(c.DiagnosisRun.Checks.empty());
    EXPECT_EQ(c.DiagnosisRun.StartedAt, t0 + 4s);
  }

  // An extension may bring a new lease id; the slot takes it over and stays active.
  s = Do(s, ExtendedLeaseAction{.Idx = 1, .LeaseID = "w-1b", .Started = t0});
  EXPECT_EQ(Cloud(s).Info.at(1).Lease.ID, "w-1b");
  EXPECT_TRUE(Cloud(s).Info.at(1).Active);

  s = Do(s, PassivationAction{.Idx = 1, .PreviousLeaseID = "w-1b"});
  {
    const auto& slot = Cloud(s).Info.at(1);
    EXPECT_FALSE(slot.Active);
    // Lease and zone are still there after passivation; only Active has changed.
    EXPECT_EQ(slot.Lease.ID, "w-1b");
    EXPECT_EQ(slot.DC.ID, "eu-2");
    EXPECT_FALSE(Cloud(s).IsActive());
  }

  // The failure creates the entry for slot 2 but stores none of its zones there, so the entry
  // equals a new one.
  s = Do(s, AllEndpointsFailedAction{.Idx = 2, .IgnoredDCs = {"eu-1", "eu-2"}});
  EXPECT_EQ(Cloud(s).Info.at(2), NewConnectionInfo(2));
  EXPECT_EQ(s->Context().impl(), ctx_.impl());
}

TEST_F(TransitionsTest, TransitionsNeverChangeTheStateTheyAreGiven) {
  EngineStatePtr s0 = Do(NewCloudState(ctx_, clock_), PickedServerAction{.Idx = 0, .ID = "a", .Latency = 5ms});
  // A copy with maps of its own; a second pointer to s0 would change along with it and hide a
  // write to the shared state.
  const CloudState before = Cloud(s0).Copy();
  EngineStatePtr s1 = Do(s0, ConnectionReportAction{.Idx = 0, .Latency = 9ms, .Read = 5000});
  EngineStatePtr s2 = Do(s1, PickedServerAction{.Idx = 3, .ID = "b", .Latency = 7ms});
  EXPECT_NE(s1, s0);
  EXPECT_EQ(Cloud(s0).Info, before.Info);
  EXPECT_EQ(Cloud(s0).Latencies, before.Latencies);
  EXPECT_EQ(Cloud(s1).Info.count(3), 0u);
  // Slot 0 keeps its 5000 bytes from the report, shown as "5.0kB", although the last action was
  // for slot 3.
  EXPECT_EQ(Cloud(s2).Info.at(0).DC.Read, "5.0kB");
}

TEST_F(TransitionsTest, APickWithoutLatencyLeavesTheLatenciesAlone) {
  EngineStatePtr s0 = NewCloudState(ctx_, clock_);
  // Moves the clock so that a wrongly refreshed Updated stamp would differ from the one in s0.
  clock_.Advance(1min);
  EngineStatePtr s = Do(s0, PickedServerAction{.Idx = 0, .ID = "override", .Server = "my.host"});
  EXPECT_EQ(Cloud(s).Info.at(0).DC.ID, "override");
  EXPECT_EQ(Cloud(s).Info.at(0).DC.Latency, 0s);
  EXPECT_TRUE(Cloud(s).Info.at(0).Active);
  EXPECT_EQ(Cloud(s).Latencies, Cloud(s0).Latencies);
}

TEST_F(TransitionsTest, ContainerCreation) {
  EngineStatePtr s0 = NewCloudState(ctx_, clock_);
  // A self-check container gives back the same pointer and leaves no slot entry.
  EngineStatePtr diag = Do(s0, ContainerCreatedAction{.Idx = 0, .Name = "check", .Diagnosis = true});
  EXPECT_EQ(diag, s0);
  EXPECT_TRUE(Cloud(diag).Info.empty());

  EngineStatePtr user = Do(s0, ContainerCreatedAction{.Idx = 0, .Name = "db", .Image = "pg"});
  EXPECT_TRUE(Cloud(user).UserCreatedContainer);
  EXPECT_EQ(Cloud(user).Info.at(0), NewConnectionInfo(0));

  // The first user container has already set the flag, so a second one has no effect, even with a
  // slot index not seen before.
  EngineStatePtr again = Do(user, ContainerCreatedAction{.Idx = 4, .Name = "db2"});
  EXPECT_EQ(again, user);
  EXPECT_EQ(Cloud(again).Info.count(4), 0u);
}

TEST_F(TransitionsTest, RuntimeChanges) {
  const Quota quota{.IsEnabled = true, .TimeRemaining = 2h};
  const LocalRuntime desk{.Name = "desktop", .Host = "unix:///var/run/velkor.sock", .IsCurrectContext = true};
  auto cloud = NewCloudState(ctx_, clock_);
  // The quota is set while the state is still mutable, before it is shared as a pointer to const.
  cloud->Quota = quota;
  EngineStatePtr cloud_state = cloud;
  EngineStatePtr local = std::make_shared<LocalState>(ctx_, quota, desk);
  EngineStatePtr embedded = std::make_shared<EmbeddedState>(ctx_, quota);

  struct Case {
    std::string name;
    EngineStatePtr from;
    RuntimeType type;
    std::string runtime_name;  // "" for the same state back
    // Whether the result must be the same pointer as from, not merely an equal state.
    bool same;
  };
  std::vector<Case> cases = {
      {"cloud to qxc", cloud_state, kRuntimeQXC, "qxc", true},
      {"cloud to local", cloud_state, kRuntimeLocal, "other", false},
      {"cloud to embedded", cloud_state, kRuntimeEmbedded, "embedded", false},
      {"cloud to unknown", cloud_state, "mars", "qxc", true},
      {"local to qxc", local, kRuntimeQXC, "qxc", false},
      {"local to another local", local, kRuntimeLocal, "other", false},
      {"local to embedded", local, kRuntimeEmbedded, "embedded", false},
      {"local to unknown", local, "mars", "desktop", true},
      {"embedded to qxc", embedded, kRuntimeQXC, "qxc", false},
      {"embedded to local", embedded, kRuntimeLocal, "other", false},
      {"embedded to embedded", embedded, kRuntimeEmbedded, "embedded", true},
      {"embedded to unknown", embedded, "mars", "embedded", true},
  };
  for (const auto& c : cases) {
    EngineStatePtr next =
        Do(c.from, RuntimeChangedAction{.Type = c.type, .Runtime = {.Name = "other", .Host = "tcp://h:2375"}});
    EXPECT_EQ(next == c.from, c.same) << c.name;
    EXPECT_EQ(next->RuntimeName(), c.runtime_name) << c.name;
    EXPECT_EQ(next->Quota, quota) << c.name;
    EXPECT_EQ(next->Context().impl(), ctx_.impl()) << c.name;
    // A local state that was given back unchanged still has its old host, so the new address is
    // expected only where a state was built.
    if (auto* l = dynamic_cast<const LocalState*>(next.get()); l && !c.same) {
      EXPECT_EQ(l->Runtime.Host, "tcp://h:2375") << c.name;
    }
  }
}

TEST_F(TransitionsTest, LocalToTheSameContext) {
  const LocalRuntime desk{.Name = "desktop", .Host = "unix:///a.sock", .IsCurrectContext = true};
  EngineStatePtr local = std::make_shared<LocalState>(ctx_, Quota{}, desk);

  LocalRuntime not_current = desk;
  // Name and host alone decide whether the runtime changed, so a difference in this flag gives the
  // same state back.
  not_current.IsCurrectContext = false;
  EXPECT_EQ(Do(local, RuntimeChangedAction{kRuntimeLocal, desk}), local);
  EXPECT_EQ(Do(local, RuntimeChangedAction{kRuntimeLocal, not_current}), local);

  LocalRuntime moved = desk;
  // Same name at another address: this must build a new state, or the old address would stay in
  // use.
  moved.Host = "unix:///b.sock";
  EngineStatePtr next = Do(local, RuntimeChangedAction{kRuntimeLocal, moved});
  ASSERT_NE(next, local);
  EXPECT_EQ(dynamic_cast<const LocalState&>(*next).Runtime, moved);
}

// The way back leads through both other runtimes, so the quota has to survive three changes, while
// the slot, the latency and the container flag must be gone.
TEST_F(TransitionsTest, BackToTheCloudStartsAfreshWithTheQuota) {
  EngineStatePtr s = NewCloudState(ctx_, clock_);
  s = Do(s, PickedServerAction{.Idx = 0, .ID = "eu-1", .Latency = 10ms});
  s = Do(s, ContainerCreatedAction{.Idx = 0});
  s = Do(s, QuotaUpdateAction{{.IsEnabled = true, .TimeRemaining = 1h}});
  s = Do(s, RuntimeChangedAction{kRuntimeLocal, {.Name = "desktop"}});
  EXPECT_EQ(s->RuntimeName(), "desktop");
  s = Do(s, RuntimeChangedAction{kRuntimeEmbedded, {}});
  EXPECT_EQ(s->RuntimeName(), "embedded");
  // Sets the clock apart from the first state's stamps, so Updated proves that the cloud state was
  // built at the switch.
  clock_.Advance(1h);
  s = Do(s, RuntimeChangedAction{kRuntimeQXC, {}});
  const CloudState& c = Cloud(s);
  EXPECT_TRUE(c.Info.empty());
  EXPECT_TRUE(c.Latencies.Latest.empty());
  EXPECT_EQ(c.Latencies.Updated, clock_.Now());
  EXPECT_FALSE(c.UserCreatedContainer);
  EXPECT_EQ(c.Quota, (Quota{.IsEnabled = true, .TimeRemaining = 1h}));
}

TEST_F(TransitionsTest, QuotaUpdatesReplaceOnlyTheQuota) {
  const Quota q{.IsEnabled = true, .TimeRemaining = 90min};
  EngineStatePtr cloud = Do(NewCloudState(ctx_, clock_), PickedServerAction{.Idx = 0, .ID = "z", .Latency = 1ms});
  EngineStatePtr local = std::make_shared<LocalState>(ctx_, Quota{}, LocalRuntime{.Name = "desktop"});
  EngineStatePtr embedded = std::make_shared<EmbeddedState>(ctx_, Quota{});
  for (const EngineStatePtr& s : {cloud, local, embedded}) {
    EngineStatePtr next = Do(s, QuotaUpdateAction{q});
    EXPECT_NE(next, s);
    EXPECT_EQ(next->Quota, q);
    EXPECT_EQ(next->RuntimeName(), s->RuntimeName());
    // The state passed in must still have its default quota, as the update may only appear in the
    // new object.
    EXPECT_EQ(s->Quota, Quota{});
  }
  EXPECT_EQ(Cloud(Do(cloud, QuotaUpdateAction{q})).Info, Cloud(cloud).Info);
}

// A type that no transition handles, standing for actions from elsewhere.
struct Foreign {};

// Applies each action to all three kinds of state and expects the same pointer back.
TEST_F(TransitionsTest, ActionsWithoutEffectReturnTheSameState) {
  EngineStatePtr cloud = NewCloudState(ctx_, clock_);
  EngineStatePtr local = std::make_shared<LocalState>(ctx_, Quota{}, LocalRuntime{.Name = "d"});
  EngineStatePtr embedded = std::make_shared<EmbeddedState>(ctx_, Quota{});
  std::vector<keeper::Action> actions = {
      keeper::Action(AccessDeniedAction{"quota", "Service quota exceeded"}),
      keeper::Action(EmbeddedRuntimeStartingAction{}),
      keeper::Action(EmbeddedRuntimeStartedAction{}),
      keeper::Action(EmbeddedRuntimeStoppedAction{}),
      keeper::Action(EmbeddedRuntimeFailedAction{base::New("boom")}),
      keeper::InitAction(),
      keeper::Action(Foreign{}),
  };
  for (const auto& a : actions) {
    for (const EngineStatePtr& s : {cloud, local, embedded}) {
      EXPECT_EQ(Do(s, a), s) << a.TypeName() << " on " << s->RuntimeName();
    }
  }
  // Slot actions mean nothing outside the cloud.
  EXPECT_EQ(Do(local, PickedServerAction{.Idx = 0, .ID = "z"}), local);
  // Without a state there is nothing to apply an action to, so null stays null.
  EXPECT_EQ(Do(EngineStatePtr(), keeper::InitAction()), nullptr);
}

// 999999 stays in the k range because whole division by 1000 gives 999, and one decimal then
// rounds 999.999 to 1000.0. Negative counts take the plain branch below 1000. INT64_MAX reaches E,
// the last prefix.
TEST(ByteCountSI, Cases) {
  struct Case {
    int64_t n;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {-5, "-5 B"},
                                         {999, "999 B"},
                                         {1000, "1.0kB"},
                                         {1500000, "1.5MB"},
                                         {999999, "1000.0kB"},
                                         {1234567890, "1.2GB"},
                                         {INT64_MAX, "9.2EB"}}) {
    EXPECT_EQ(ByteCountSI(c.n), c.want) << c.n;
  }
}

// Container creation counts as a slot action; a denial and the empty action carry no slot.
TEST(IndexOf, SlotActionsOnly) {
  EXPECT_EQ(IndexOf(keeper::Action(ConnectionReportAction{.Idx = 3})), 3);
  EXPECT_EQ(IndexOf(keeper::Action(ContainerCreatedAction{.Idx = 2})), 2);
  EXPECT_EQ(IndexOf(keeper::Action(AccessDeniedAction{})), std::nullopt);
  EXPECT_EQ(IndexOf(keeper::Action()), std::nullopt);
}

}  // namespace
}  // namespace agent::broker
