#include "agent/pkg/lease/manage/lease_actor.h"
#include "testing/support/recv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/exterminator.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "testing/httptest/recorder.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/support/tempdir.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;
using testing::leaseservice::Answer;

constexpr base::Duration kWait = 20s;

using testing::support::RecvWithin;

// What the connecting state was handed.
struct Handover {
  discovery::Datacenter zone;
  lease::Lease lease;
  bool diagnosis = false;
};

struct Served {
  int status = 0;
  std::string body;
  base::http::Header header;
};

Served Serve(const base::http::HandlerPtr& h, const std::string& path) {
  testing::httptest::ResponseRecorder rec;
  auto req = base::http::NewRequest(base::Background(), "GET", "http://agent" + path);
  if (!req) return {};
  h->ServeHTTP(rec, **req);
  return Served{rec.status(), rec.body(), rec.Header()};
}

struct ObtainBody {
  std::string PreviousLeaseID;
};
QV_JSON_RECORD(ObtainBody, QV_FIELD(PreviousLeaseID, "previousLeaseId"));

std::string PreviousLeaseID(const testing::leaseservice::Received& r) {
  ObtainBody b;
  if (base::json::Unmarshal(r.body, &b)) return "<undecodable>";
  return b.PreviousLeaseID;
}

struct boom {
  static constexpr std::string_view kMessageName = "test::boom";
};
struct stall {
  static constexpr std::string_view kMessageName = "test::stall";
  base::Duration d{};
};

class LeaseActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::leaseservice::LeaseService::Start();
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    auto kp = tunnel::NewKeyPair();
    ASSERT_TRUE(kp);
    keys = *kp;
    store = state::NewStore({state::WithDir(dir.path())});
    cloud = discovery::New(svc->DiscoveryURL(), logs::Slog(), rk.keeper);
    cloud->WithHTTPClient(base::http::Client());
    client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, rk.keeper);
    auto [c, cancel] = base::WithCancel(base::Background());
    managerCtx = c;
    cancelManager = cancel;
  }
  void TearDown() override {
    cancelManager();
    sys.reset();
  }

  StateOptions Options(bool observe = true) {
    StateOptions o{.conf = conf, .keys = keys};
    if (observe) {
      auto h = handover;
      o.connecting = [h](LeaseActor& self, actor::Context&, const discovery::Datacenter& zone,
                         const lease::Lease& lease, bool diagnosis) -> actor::ReceiveFunc {
        h.TrySend(Handover{zone, lease, diagnosis});
        return [&self](actor::Context& c) {
          if (c.Message().Is<HandlerRequest>()) self.stash(c.Sender(), c.Message());
        };
      };
    }
    return o;
  }
  actor::Ref Spawn(int slot, StateOptions o) {
    auto producer = NewState(CurrentContext(managerCtx, slot), logs::Slog(log), client, cloud, rk.keeper,
                             leasesOf(store), std::move(o));
    return sys->SpawnPrefix(actor::Props::FromProducer(producer).WithReceiverMiddleware(Logged(logs::Slog(log))),
                            "lease-" + std::to_string(slot));
  }
  // A slot's actor whose turn fails on a boom (the runtime then restarts
  // it with a fresh instance) and sleeps on a stall, so that what its tasks
  // send meanwhile is queued behind what came before.
  actor::Ref SpawnBreakable(int slot, StateOptions o) {
    auto producer = NewState(CurrentContext(managerCtx, slot), logs::Slog(log), client, cloud, rk.keeper,
                             leasesOf(store), std::move(o));
    auto props = actor::Props::FromProducer(producer)
                     .WithReceiverMiddleware(Logged(logs::Slog(log)))
                     .WithReceiverMiddleware([](actor::ReceiverFunc next) -> actor::ReceiverFunc {
                       return [next](actor::Context& ctx, const actor::Envelope& env) {
                         if (env.message.Is<boom>()) throw std::runtime_error("boom");
                         if (auto* s = env.message.As<stall>()) std::this_thread::sleep_for(s->d);
                         next(ctx, env);
                       };
                     });
    return sys->SpawnPrefix(props, "lease-" + std::to_string(slot));
  }
  // Restarts a breakable actor whose first call is out, with a second call
  // queued behind the restart; the actor first sleeps for hold, so that
  // what the old task sends meanwhile comes after both.
  actor::Future RestartBehindASecondCall(const actor::Ref& pid, base::Duration hold) {
    sys->Send(pid, stall{hold});
    sys->Send(pid, boom{});
    return Request(pid);
  }
  // Slot 0's worker in eu-1, active five minutes ago: the slot asks for it
  // again without discovery.
  void CacheRecentLease() {
    store->OverrideLease(0, state::Lease{.ID = "lease-old",
                                         .Datacenter = {"eu-1", svc->LeaseEndpoint("eu-1"), ""},
                                         .LastActivity = base::RealClock().Now() - 5min});
  }
  actor::Future Request(const actor::Ref& to, bool diagnosis = false, bool internal = false) {
    return sys->Request(to, HandlerRequest{managerCtx, diagnosis, internal}, 30s);
  }

  // The titles the slot's actor went through, in order.
  std::vector<std::string> Titles(int slot) const {
    std::vector<std::string> out;
    for (const auto& r : log->Records()) {
      if (r.message != "State transition") continue;
      auto idx = logs::Find(r, "index");
      if (!idx || idx->Text() != std::to_string(slot)) continue;
      out.push_back(logs::Find(r, "to")->Text());
    }
    return out;
  }
  bool WaitTitle(int slot, const std::string& title) const {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = Titles(slot);
      if (std::find(t.begin(), t.end(), title) != t.end()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until the keeper has published an action of type A that matches.
  template <typename A>
  bool WaitAction(const std::function<bool(const A&)>& match) const {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& a : rk.All<A>())
        if (match(a)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  state::Lease Cached(int slot) const { return cachedLease{slot, leasesOf(store)}.GetLease(); }
  std::string LeaseJSON(const std::string& id) const {
    return fmt::format(R"({{"id":"{}","leaseExtensionEndpoint":"{}","connectEndpoints":[]}})", id,
                       svc->ExtensionEndpoint(id));
  }

  testing::support::TempDir dir{"lease_actor_test"};
  std::unique_ptr<testing::leaseservice::LeaseService> svc;
  testing::leaseservice::RecordingKeeper rk;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  std::shared_ptr<state::Store> store;
  std::shared_ptr<discovery::Cloud> cloud;
  std::shared_ptr<lease::Client> client;
  tunnel::KeyPair keys;
  config::AgentGlobalOptions conf;
  base::Context managerCtx;
  base::CancelFunc cancelManager;
  base::Chan<Handover> handover = base::MakeChan<Handover>(16);
  std::unique_ptr<actor::System> sys = std::make_unique<actor::System>();
};

// Collects what a lease actor passes up.
struct SlotParent : actor::Actor {
  SlotParent(actor::Producer p, base::Chan<actor::Message> up) : producer(std::move(p)), up(up) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>()) {
      child = ctx.SpawnPrefix(actor::Props::FromProducer(producer), "lease-0");
      return;
    }
    if (m.Is<HandlerRequest>()) {
      ctx.Forward(child);
      return;
    }
    if (!m.IsSystem()) up.TrySend(m);
  }
  actor::Producer producer;
  base::Chan<actor::Message> up;
  actor::Ref child;
};

TEST_F(LeaseActorTest, TheFirstRequestFindsAZoneAndHandsTheObtainedLeaseOn) {
  svc->AddZone("eu-1");
  actor::Ref pid = Spawn(0, Options());
  base::Time before = base::RealClock().Now();
  auto reply = Request(pid);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lease.ID, "lease-1");
  EXPECT_EQ(got->zone.ID, "eu-1");
  EXPECT_EQ(got->zone.LeaseEndpoint, svc->LeaseEndpoint("eu-1"));
  EXPECT_FALSE(got->diagnosis);
  ASSERT_TRUE(WaitTitle(0, "obtained"));
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle", "discovery", "discovered", "obtained"}));

  ASSERT_TRUE(rk.WaitFor<broker::ObtainedLeaseAction>(1));
  auto passivations = rk.All<broker::PassivationAction>();
  ASSERT_FALSE(passivations.empty());
  EXPECT_EQ(passivations[0].PreviousLeaseID, "");
  auto obtained = rk.All<broker::ObtainedLeaseAction>()[0];
  EXPECT_EQ(obtained.Idx, 0);
  EXPECT_EQ(obtained.DatacenterID, "eu-1");
  EXPECT_EQ(obtained.Endpoint, svc->LeaseEndpoint("eu-1"));
  EXPECT_EQ(obtained.LeaseID, "lease-1");
  EXPECT_TRUE(obtained.IgnoredDCs.empty());

  // The lease is in the state file for the next start.
  state::Lease cached = Cached(0);
  EXPECT_EQ(cached.ID, "lease-1");
  EXPECT_EQ(cached.Datacenter.ID, "eu-1");
  EXPECT_EQ(cached.Datacenter.LeaseEndpoint, svc->LeaseEndpoint("eu-1"));
  EXPECT_GE(cached.LastActivity, before);

  auto posts = svc->Requests("POST", svc->LeasePath("eu-1"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(PreviousLeaseID(posts[0]), "");
  EXPECT_EQ(posts[0].header.Get(lease::kSelfDiagnosisHeader), "false");
}

TEST_F(LeaseActorTest, ACachedLeaseIsAskedForAgainOnlyWithinTwoHoursAndForTheSameSettings) {
  svc->AddZone("eu-1");
  struct Case {
    std::string name;
    base::Duration age;
    std::string endpoint;    // configured in place of discovery
    std::string capability;  // of the cached zone
    bool reused;
  };
  std::vector<Case> cases = {
      {"1 h 59 min old", 119min, "", "", true},
      {"2 h 1 s old", 2h + 1s, "", "", false},
      {"another configured endpoint", 1min, "http://127.0.0.1:1/other", "", false},
      {"another capability", 1min, "", "gpu", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    int slot = static_cast<int>(i);
    store->OverrideLease(slot, state::Lease{.ID = "lease-old",
                                            .Datacenter = {"eu-1", svc->LeaseEndpoint("eu-1"), c.capability},
                                            .LastActivity = base::RealClock().Now() - c.age});
    conf.Endpoint = c.endpoint;
    size_t postsBefore = svc->Requests("POST", svc->LeasePath("eu-1")).size();
    actor::Ref pid = Spawn(slot, Options());
    auto reply = Request(pid, /*diagnosis=*/true);
    auto got = RecvWithin(handover);
    ASSERT_TRUE(got);
    ASSERT_TRUE(WaitTitle(slot, "obtained"));
    auto posts = svc->Requests("POST", svc->LeasePath("eu-1"));
    ASSERT_EQ(posts.size(), postsBefore + 1);
    const auto& post = posts.back();
    if (c.reused) {
      EXPECT_EQ(Titles(slot), (std::vector<std::string>{"idle", "obtaining:cached", "obtained"}));
      EXPECT_EQ(PreviousLeaseID(post), "lease-old");
      // The cached road never asks as a diagnosis.
      EXPECT_EQ(post.header.Get(lease::kSelfDiagnosisHeader), "false");
      EXPECT_FALSE(got->diagnosis);
      EXPECT_TRUE(WaitAction<broker::PickedServerAction>([&](const broker::PickedServerAction& p) {
        return p.Idx == slot && p.ID == "eu-1" && p.Server == svc->LeaseEndpoint("eu-1");
      }));
    } else {
      EXPECT_EQ(Titles(slot), (std::vector<std::string>{"idle", "discovery", "discovered", "obtained"}));
      EXPECT_EQ(PreviousLeaseID(post), "");
      EXPECT_EQ(post.header.Get(lease::kSelfDiagnosisHeader), "true");
      EXPECT_TRUE(got->diagnosis);
    }
  }
}

TEST_F(LeaseActorTest, AWorkerTheServiceNoLongerKnowsSendsTheRequestToDiscovery) {
  svc->AddZone("eu-1");
  svc->Script("POST", svc->LeasePath("eu-1"), {Answer{.status = 410, .body = "{}"}});
  CacheRecentLease();
  actor::Ref pid = Spawn(0, Options());
  auto reply = Request(pid);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lease.ID, "lease-1");
  ASSERT_TRUE(WaitTitle(0, "obtained"));
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle", "obtaining:cached", "idle:retry:lease-not-found",
                                                 "discovery", "discovered", "obtained"}));
  auto posts = svc->Requests("POST", svc->LeasePath("eu-1"));
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(PreviousLeaseID(posts[0]), "lease-old");
  EXPECT_EQ(PreviousLeaseID(posts[1]), "");
  EXPECT_TRUE(rk.All<broker::AllEndpointsFailedAction>().empty());
}

// A failure of the cached lease's obtain that may pass (a 503, an answer
// that does not come in time) keeps the lease: the same worker is asked
// for again, and the slot's record still names it. Only the service saying
// it is gone (the case above) sends the slot to a fresh one.
TEST_F(LeaseActorTest, AFailureThatMayPassKeepsTheCachedLeaseAndAsksForItAgain) {
  struct Case {
    std::string name;
    Answer first;
  };
  const std::vector<Case> cases = {
      {"503", Answer{.status = 503, .body = "{}"}},
      {"time-out", Answer{.body = "{}", .delay = 3s}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int slot = static_cast<int>(i);
    const std::string zone = "eu-" + std::to_string(i);
    svc->AddZone(zone);
    // The service still holds the worker: asked for again, it hands it back.
    svc->Script("POST", svc->LeasePath(zone), {c.first, Answer{.body = LeaseJSON("lease-old")}});
    store->OverrideLease(slot, state::Lease{.ID = "lease-old", .Datacenter = {zone, svc->LeaseEndpoint(zone), ""},
                                            .LastActivity = base::RealClock().Now() - 5min});
    StateOptions o = Options();
    o.obtainTimeout = 1s;
    actor::Ref pid = Spawn(slot, o);
    auto reply = Request(pid);
    auto got = RecvWithin(handover);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lease.ID, "lease-old") << "the user's worker was given up for a fresh one";
    auto posts = svc->Requests("POST", svc->LeasePath(zone));
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(PreviousLeaseID(posts[0]), "lease-old");
    EXPECT_EQ(PreviousLeaseID(posts[1]), "lease-old") << "the retry forgot the cached lease";
    EXPECT_EQ(Cached(slot).ID, "lease-old");
    EXPECT_TRUE(svc->Requests("DELETE", "/lease/lease-old").empty());
    auto t = Titles(slot);
    EXPECT_EQ(std::count(t.begin(), t.end(), "discovery"), 0) << ::testing::PrintToString(t);
  }
}

// The obtain of the cached lease refused in a way that stops the slot: a
// client too old is mended by a new version, after which the same worker
// is wanted; a denial (402) refuses the lease itself, which is forgotten.
TEST_F(LeaseActorTest, ACachedLeaseOutlivesAClientRefusalAndIsForgottenWhenDenied) {
  struct Case {
    std::string name;
    Answer answer;
    std::string title;
    std::string cached;  // the slot's record after the failure
  };
  const std::vector<Case> cases = {
      {"client too old", Answer{.status = 403, .body = "Client too old"}, "failed:obtain:permanently", "lease-old"},
      {"service disabled", Answer{.status = 402, .body = R"({"title":"Disabled","details":{"reason":"DISABLED"}})"},
       "failed:obtain:disabled", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int slot = static_cast<int>(i);
    const std::string zone = "refusing-" + std::to_string(i);
    svc->AddZone(zone);
    svc->Script("POST", svc->LeasePath(zone), {c.answer});
    store->OverrideLease(slot, state::Lease{.ID = "lease-old", .Datacenter = {zone, svc->LeaseEndpoint(zone), ""},
                                            .LastActivity = base::RealClock().Now() - 5min});
    actor::Ref pid = Spawn(slot, Options());
    auto answer = Request(pid).Wait();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_TRUE(WaitTitle(slot, c.title)) << ::testing::PrintToString(Titles(slot));
    EXPECT_EQ(Cached(slot).ID, c.cached);
  }
}

TEST_F(LeaseActorTest, SevenObtainFailuresInSevenZonesEndInFailedObtain) {
  std::vector<std::string> zones;
  for (int i = 1; i <= 7; ++i) {
    std::string id = "zone-" + std::to_string(i);
    zones.push_back(id);
    svc->AddZone(id);
    svc->Script("POST", svc->LeasePath(id), {Answer{.status = 503, .body = "{}"}});
  }
  StateOptions o = Options();
  o.restartDelay = 1500ms;
  actor::Ref pid = Spawn(0, o);
  auto reply = Request(pid);
  auto answer = reply.Wait();
  ASSERT_TRUE(answer) << answer.error().Message();
  auto* h = answer->As<HandlerReply>();
  ASSERT_TRUE(h && h->handler);
  Served served = Serve(h->handler, "/containers/json");
  EXPECT_EQ(served.status, 500);
  EXPECT_EQ(served.body, "Failed to get a worker: reached max endpoint contact attempts\n");

  std::vector<std::string> want = {"idle"};
  for (int i = 1; i <= 6; ++i) {
    want.insert(want.end(), {"discovery", "discovered", "idle:retry:" + std::to_string(i)});
  }
  want.insert(want.end(), {"discovery", "discovered", "failed:obtain", "failed:broken"});
  ASSERT_TRUE(WaitTitle(0, "failed:broken"));
  EXPECT_EQ(Titles(0), want);

  ASSERT_TRUE(rk.WaitFor<broker::AllEndpointsFailedAction>(1));
  auto failed = rk.All<broker::AllEndpointsFailedAction>();
  ASSERT_EQ(failed.size(), 1u);
  std::vector<std::string> ignored = failed[0].IgnoredDCs;
  std::sort(ignored.begin(), ignored.end());
  EXPECT_EQ(ignored, zones);
  EXPECT_TRUE(rk.All<broker::ObtainedLeaseAction>().empty());
  EXPECT_EQ(Cached(0), state::Lease{});

  // A later request is told when the actor starts over.
  auto again = Request(pid).Wait();
  ASSERT_TRUE(again);
  served = Serve(again->As<HandlerReply>()->handler, "/info");
  EXPECT_EQ(served.status, 500);
  EXPECT_NE(served.body.find("Failed to get a worker: reached max endpoint contact attempts (restart in "),
            std::string::npos)
      << served.body;

  // Once the delay has passed the actor starts afresh, without exclusions:
  // the next request finds a zone again (their scripts are used up).
  auto idleAgain = [&] {
    auto t = Titles(0);
    return std::count(t.begin(), t.end(), "idle") >= 2;
  };
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!idleAgain() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(idleAgain());
  auto next = Request(pid);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->lease.ID.rfind("lease-", 0) == 0) << got->lease.ID;
}

TEST_F(LeaseActorTest, DiscoveryStartsOverWithAllZonesWhenOnlyExclusionsLeftNone) {
  svc->AddZone("eu-1");
  svc->Script("POST", svc->LeasePath("eu-1"), {Answer{.status = 503, .body = "{}"}});
  actor::Ref pid = Spawn(0, Options());
  auto reply = Request(pid);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->zone.ID, "eu-1");
  ASSERT_TRUE(WaitTitle(0, "obtained"));
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle", "discovery", "discovered", "idle:retry:1", "discovery",
                                                 "idle:discovery:reset", "discovery", "discovered", "obtained"}));
}


// A zone that has no worker for a while: each obtain after a failure waits
// longer than the one before (100 ms doubling, capped), within the same
// limit of attempts, so that a short outage does not use them all up.
TEST_F(LeaseActorTest, ObtainFailuresAreRetriedAfterGrowingPausesWithinTheAttemptLimit) {
  svc->AddZone("eu-1");
  svc->Script("POST", svc->LeasePath("eu-1"), std::vector<Answer>(10, Answer{.status = 503, .body = "{}"}));
  actor::Ref pid = Spawn(0, Options());
  auto answer = Request(pid).Wait();
  ASSERT_TRUE(answer) << answer.error().Message();
  auto* h = answer->As<HandlerReply>();
  ASSERT_TRUE(h && h->handler);
  Served served = Serve(h->handler, "/containers/json");
  EXPECT_EQ(served.body, "Failed to get a worker: reached max endpoint contact attempts\n");

  auto posts = svc->Requests("POST", svc->LeasePath("eu-1"));
  ASSERT_EQ(posts.size(), static_cast<size_t>(kRetryLimit));
  for (size_t i = 1; i < posts.size(); ++i) {
    auto least = std::min<base::Duration>(kRetryBackOff * (1 << (i - 1)), kMaxRetryBackOff);
    EXPECT_GE(posts[i].at - posts[i - 1].at, least) << "before attempt " << i + 1;
  }
}
TEST_F(LeaseActorTest, ADiscoveryThatFindsNoZoneFailsAndIsPassedUp) {
  svc->SetZoneList(R"({"Datacenters":[]})");
  auto up = base::MakeChan<actor::Message>(16);
  auto producer =
      NewState(CurrentContext(managerCtx, 0), logs::Slog(log), client, cloud, rk.keeper, leasesOf(store), Options());
  actor::Ref parent = sys->Spawn(actor::Props::FromProducer([producer, up] {
    return std::make_unique<SlotParent>(producer, up);
  }));
  for (int i = 0; i < 2; ++i) {  // every refused request reports it again
    auto answer = Request(parent).Wait();
    ASSERT_TRUE(answer) << answer.error().Message();
    Served s = Serve(answer->As<HandlerReply>()->handler, "/info");
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body.rfind("Failed to get a worker: failed to pick a zone", 0), 0u) << s.body;
    auto m = RecvWithin(up);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Is<DiscoveryFailed>());
  }
  auto t = Titles(0);
  EXPECT_EQ(t, (std::vector<std::string>{"idle", "discovery", "failed:discovery"}));
}

// A restart ends the old instance's task, whose "context canceled" then
// reaches the mailbox that the fresh instance keeps. A request queued
// before the restart (behind a stall, so that it is there in time) has
// sent the fresh instance to discovery again by then: the old task's
// failure is not its own, and its discovery goes on.
TEST_F(LeaseActorTest, ARestartInDiscoveryLeavesTheOldTasksFailureUnread) {
  // The first instance's discovery waits in the zone's ping.
  svc->AddZone("eu-1", 3s);
  actor::Ref pid = SpawnBreakable(0, Options());
  auto first = Request(pid);
  ASSERT_TRUE(svc->WaitRequests("GET", "/ping/eu-1", 1));
  // The fresh instance's pings are answered, after several tries of short
  // limits: long after the old task's failure has arrived.
  svc->SetPingDelay("eu-1", 100ms);
  auto second = RestartBehindASecondCall(pid, 300ms);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got) << ::testing::PrintToString(Titles(0));
  EXPECT_EQ(got->zone.ID, "eu-1");
  EXPECT_EQ(got->lease.ID, "lease-1");
  ASSERT_TRUE(WaitTitle(0, "obtained"));
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle", "discovery", "idle", "discovery", "discovered", "obtained"}));
}

// As above in obtaining, where a cancelled obtain is a permanent failure:
// taken by the fresh instance, it would stop the lease manager.
TEST_F(LeaseActorTest, ARestartInObtainingLeavesTheOldTasksFailureUnread) {
  svc->AddZone("eu-1");
  // Both instances ask for the cached worker at once, without discovery.
  CacheRecentLease();
  svc->Script("POST", svc->LeasePath("eu-1"),
              {Answer{.body = LeaseJSON("lease-first"), .delay = 3s},
               Answer{.body = LeaseJSON("lease-again"), .delay = 500ms}});
  actor::Ref pid = SpawnBreakable(0, Options());
  auto first = Request(pid);
  ASSERT_TRUE(svc->WaitRequests("POST", svc->LeasePath("eu-1"), 1));
  auto second = RestartBehindASecondCall(pid, 300ms);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got) << ::testing::PrintToString(Titles(0));
  EXPECT_EQ(got->lease.ID, "lease-again");
  ASSERT_TRUE(WaitTitle(0, "obtained"));
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle", "obtaining:cached", "idle", "obtaining:cached", "obtained"}));
  auto posts = svc->Requests("POST", svc->LeasePath("eu-1"));
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(PreviousLeaseID(posts[1]), "lease-old");
  EXPECT_EQ(Cached(0).ID, "lease-again");
}

// The old task's lease arrives after the restart, behind a request that
// sent the fresh instance to obtaining: that lease was given up on with
// the old instance, and the fresh one connects to its own.
TEST_F(LeaseActorTest, ALeaseTheOldInstanceObtainedIsNotTheFreshOnes) {
  svc->AddZone("eu-1");
  CacheRecentLease();
  svc->Script("POST", svc->LeasePath("eu-1"),
              {Answer{.body = LeaseJSON("lease-first"), .delay = 300ms},
               Answer{.body = LeaseJSON("lease-again"), .delay = 300ms}});
  actor::Ref pid = SpawnBreakable(0, Options());
  auto first = Request(pid);
  ASSERT_TRUE(svc->WaitRequests("POST", svc->LeasePath("eu-1"), 1));
  // The first lease is answered while the actor sleeps: its message comes
  // after the boom and after a second request.
  auto second = RestartBehindASecondCall(pid, 2s);
  auto got = RecvWithin(handover);
  ASSERT_TRUE(got) << ::testing::PrintToString(Titles(0));
  EXPECT_EQ(got->lease.ID, "lease-again");
  ASSERT_TRUE(WaitTitle(0, "obtained"));
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle", "obtaining:cached", "idle", "obtaining:cached", "obtained"}));
  EXPECT_FALSE(RecvWithin(handover, 500ms)) << "a second lease was handed over";
  // Nobody will use the old one: it is not left running.
  EXPECT_TRUE(svc->WaitRequests("DELETE", "/lease/lease-first", 1));
  EXPECT_TRUE(svc->Requests("DELETE", "/lease/lease-again").empty());
}

TEST_F(LeaseActorTest, AnInterruptDuringObtainingTerminatesTheNewWorkerOnceObtained) {
  svc->AddZone("eu-1");
  // Long enough for the interrupt to arrive while the answer is awaited.
  svc->Script("POST", svc->LeasePath("eu-1"), {Answer{.body = LeaseJSON("lease-held"), .delay = 3s}});
  actor::Ref pid = Spawn(0, Options(/*observe=*/false));
  auto reply = Request(pid);
  ASSERT_TRUE(svc->WaitRequests("POST", svc->LeasePath("eu-1"), 1));
  sys->Send(pid, InterruptRequest{});

  ASSERT_TRUE(svc->WaitRequests("DELETE", "/lease/lease-held", 1));
  ASSERT_TRUE(WaitTitle(0, "idle:interrupted"));
  // The held request goes on to a new worker, and the terminated one is not
  // asked for again.
  ASSERT_TRUE(svc->WaitRequests("POST", svc->LeasePath("eu-1"), 2));
  auto posts = svc->Requests("POST", svc->LeasePath("eu-1"));
  EXPECT_EQ(PreviousLeaseID(posts[1]), "");
  ASSERT_TRUE(WaitTitle(0, "discovered"));
  auto titles = Titles(0);
  std::vector<std::string> head(titles.begin(), titles.begin() + std::min<size_t>(titles.size(), 5));
  EXPECT_EQ(head, (std::vector<std::string>{"idle", "discovery", "discovered", "obtained", "idle:interrupted"}));
  EXPECT_TRUE(WaitAction<broker::PassivationAction>(
      [](const broker::PassivationAction& p) { return p.PreviousLeaseID == "lease-held"; }));
}

TEST_F(LeaseActorTest, AnInternalPingOnAnIdleSlotIsAnsweredWithoutDiscovery) {
  svc->AddZone("eu-1");
  actor::Ref pid = Spawn(0, Options());
  sys->Send(pid, InterruptRequest{});  // ignored while idle
  auto answer = Request(pid, false, /*internal=*/true).Wait();
  ASSERT_TRUE(answer) << answer.error().Message();
  auto* h = answer->As<HandlerReply>();
  ASSERT_TRUE(h && h->handler);
  Served ping = Serve(h->handler, "/_ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.header.Get("Api-Version"), "1.51");
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"idle"}));
  EXPECT_TRUE(svc->Requests("GET", "/zones").empty());
  EXPECT_TRUE(rk.All<broker::DiscoveryRequestedAction>().empty());
}

TEST_F(LeaseActorTest, StoppingAnswersTheHeldRequests) {
  svc->AddZone("eu-1");
  svc->Script("POST", svc->LeasePath("eu-1"), {Answer{.body = LeaseJSON("lease-late"), .delay = 5s}});
  actor::Ref pid = Spawn(0, Options());
  auto first = Request(pid);
  auto second = Request(pid);
  ASSERT_TRUE(svc->WaitRequests("POST", svc->LeasePath("eu-1"), 1));
  ASSERT_FALSE(sys->StopWait(pid, kWait));
  for (auto* f : {&first, &second}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto got = f->Wait(ctx);
    // One the actor had not taken yet (it re-queues what it held while
    // discovering) ends with the stop, without waiting out its time-out.
    if (!got && base::Is(got.error(), actor::ErrStopped())) continue;
    ASSERT_TRUE(got) << got.error().Message();
    Served s = Serve(got->As<HandlerReply>()->handler, "/info");
    EXPECT_EQ(s.status, 502);
    EXPECT_EQ(s.body, "Worker is stopping\n");
  }
}

TEST_F(LeaseActorTest, PermanentAndDeniedObtainFailuresAreAnsweredAndPassedUp) {
  struct Case {
    std::string name;
    Answer answer;
    std::string title;
    std::string bodyEnd;  // after "Failed to get a worker: " and the client's step
    std::string upName;
  };
  std::vector<Case> cases = {
      {"client too old", Answer{.status = 403, .body = "Client too old"}, "failed:obtain:permanently",
       "client version too old and not supported, please upgrade\n",
       "lease::PermanentLeaseObtainError"},
      {"service disabled", Answer{.status = 402, .body = R"({"title":"Disabled","details":{"reason":"DISABLED"}})"},
       "failed:obtain:disabled", "access denied: Service disabled\n",
       "lease::LeaseDeniedError"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string zone = "zone-" + std::to_string(i);
    auto z = svc->AddZone(zone);
    // This case's zone alone.
    svc->SetZoneList(fmt::format(R"({{"Datacenters":[{{"ID":"{}","PingEndpoint":"{}","LeaseEndpoint":"{}"}}]}})", z.id,
                                 z.ping_endpoint, z.lease_endpoint));
    svc->Script("POST", svc->LeasePath(zone), {c.answer});
    conf.DiscoveryCapability = "";
    auto up = base::MakeChan<actor::Message>(16);
    int slot = static_cast<int>(i);
    auto producer = NewState(CurrentContext(managerCtx, slot), logs::Slog(log), client, cloud, rk.keeper,
                             leasesOf(store), Options());
    actor::Ref parent =
        sys->Spawn(actor::Props::FromProducer([producer, up] { return std::make_unique<SlotParent>(producer, up); }));
    auto answer = Request(parent).Wait();
    ASSERT_TRUE(answer) << answer.error().Message();
    Served s = Serve(answer->As<HandlerReply>()->handler, "/info");
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body.rfind("Failed to get a worker: ", 0), 0u) << s.body;
    EXPECT_TRUE(s.body.size() >= c.bodyEnd.size() && s.body.substr(s.body.size() - c.bodyEnd.size()) == c.bodyEnd)
        << s.body;
    auto m = RecvWithin(up);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Name(), c.upName);
    EXPECT_TRUE(WaitTitle(slot, c.title));
    ASSERT_FALSE(sys->StopWait(parent, kWait));
  }
}

TEST_F(LeaseActorTest, TheExterminatorTerminatesOnInterruptAndOnStopOnlyWhenAsked) {
  struct Case {
    std::string name;
    bool interrupt;
    bool terminateRemoteWorkers;
    size_t deletes;
  };
  std::vector<Case> cases = {
      {"interrupt", true, false, 1},
      {"stop", false, false, 0},
      {"stop with remote termination", false, true, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string id = "lease-x" + std::to_string(i);
    lease::Lease l{.ID = id, .LeaseExtensionEndpoint = svc->ExtensionEndpoint(id)};
    actor::Ref ext = sys->Spawn(exterminatorProps(c.terminateRemoteWorkers, l, 0, client));
    if (c.interrupt) {
      sys->Send(ext, InterruptRequest{});
      ASSERT_FALSE(sys->Wait(ext, kWait));  // it stops itself
    } else {
      ASSERT_FALSE(sys->StopWait(ext, kWait));
    }
    EXPECT_EQ(svc->Requests("DELETE", "/lease/" + id).size(), c.deletes);
  }
}

TEST_F(LeaseActorTest, ATerminationThatGetsNoAnswerEndsAtItsLimit) {
  lease::Lease l{.ID = "lease-stuck", .LeaseExtensionEndpoint = svc->ExtensionEndpoint("lease-stuck")};
  svc->Script("DELETE", "/lease/lease-stuck", {Answer{.status = 204, .delay = 1h}});
  // The limit leaves a loaded machine time to deliver the request.
  actor::Ref ext = sys->Spawn(exterminatorProps(true, l, 0, client, 1s));
  // The stop waits for the termination, which gives up at its limit.
  ASSERT_FALSE(sys->StopWait(ext, kWait));
  EXPECT_EQ(svc->Requests("DELETE", "/lease/lease-stuck").size(), 1u);
}

}  // namespace
}  // namespace agent::lease::manage
