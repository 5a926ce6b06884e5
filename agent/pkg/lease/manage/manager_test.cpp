// The lease manager with its actor tree: the fixed answers of the wait for
// a handler, the stop with its cause, the runtime switch and the local
// runtime in front of the stand-in engine.
#include "agent/pkg/lease/manage/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/embedded.h"
#include "agent/pkg/lease/manage/exterminator.h"
#include "agent/pkg/lease/manage/router.h"
#include "agent/pkg/lease/manage/local_lease.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/events/records.h"
#include "base/cleanup.h"
#include "base/clock.h"
#include "base/http/request.h"
#include "base/task.h"
#include "testing/support/eventually.h"
#include "testing/support/recv.h"
#include "testing/engineserver/engine.h"
#include "testing/httptest/recorder.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;

bool Eventually(const std::function<bool()>& cond, base::Duration limit = 20s) {
  return ::testing::support::Eventually(cond, limit);
}

struct Served {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// One call through the manager's whole chain.
Served Serve(Manager& m, const std::string& method, const std::string& target, base::Context ctx = base::Background(),
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = base::http::NewRequest(ctx, method, "http://localhost" + target, nullptr);
  EXPECT_TRUE(req.ok());
  base::http::Request r = **req;
  r.ctx = ctx;
  r.url = *base::url::ParseRequestURI(target);
  for (auto& [k, v] : headers) r.header.Set(k, v);
  ::testing::httptest::ResponseRecorder w;
  m.ServeHTTP(w, r);
  return {w.status(), w.body(), w.sent_header()};
}

// A runtime child that answers nothing, or only what it is told to.
class silent : public actor::Actor {
 public:
  explicit silent(std::shared_ptr<std::atomic<int>> asked) : asked_(std::move(asked)) {}
  void Receive(actor::Context& c) override {
    if (asked_ && c.Message().Is<HandlerRequest>()) ++*asked_;
  }

 private:
  // Requests for a handler seen, when the test counts them.
  std::shared_ptr<std::atomic<int>> asked_;
};

RuntimeFactory Silent(std::shared_ptr<std::atomic<int>> asked = nullptr) {
  return [asked](ManagerActor&, const std::string&, const std::string&) {
    return RuntimeChild{actor::Props::FromProducer([asked] { return std::make_unique<silent>(asked); }), "leases"};
  };
}

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> Make(std::vector<Option> opts) {
    opts.insert(opts.begin(), WithHandlerTimeout(20s));
    auto m = NewManager(nullptr, logs::Slog(rec), keeper.keeper, opts);
    managers.push_back(m);
    return m;
  }
  void TearDown() override {
    for (auto& m : managers) {
      m->stop(base::Error());
      while (m->Done().Recv()) {
      }
    }
  }
  size_t Count(const std::string& message) const {
    size_t n = 0;
    for (const auto& r : rec->Records())
      if (r.message == message) ++n;
    return n;
  }

  std::shared_ptr<logs::RecordingHandler> rec = std::make_shared<logs::RecordingHandler>();
  ::testing::leaseservice::RecordingKeeper keeper;
  std::vector<std::shared_ptr<Manager>> managers;
};

TEST_F(ManagerTest, WaitsEndInTheFixedAnswers) {
  auto m = Make({WithRuntime("qxc", Silent()), WithHandlerTimeout(200ms)});
  auto timeout = Serve(*m, "POST", "/containers/create");
  EXPECT_EQ(timeout.status, 504);
  EXPECT_EQ(timeout.body, "Failed to serve the request due to timeout 200ms\n");
  EXPECT_EQ(timeout.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(timeout.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Count("Failed to get the worker to handle the request"), 1u);

  // The client went away while it waited.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Go([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto gone = Serve(*m, "POST", "/containers/create", ctx);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "Failed to serve the request due to cancelled request\n");

  // A reply that is no handler.
  class odd : public actor::Actor {
   public:
    void Receive(actor::Context& c) override {
      if (c.Message().Is<HandlerRequest>()) c.Respond(RuntimeChanged{"x", "y", "z"});
    }
  };
  auto m2 = Make({WithRuntime("qxc", [](ManagerActor&, const std::string&, const std::string&) {
    return RuntimeChild{actor::Props::FromProducer([] { return std::make_unique<odd>(); }), "leases"};
  })});
  auto bad = Serve(*m2, "GET", "/v1.44/version");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Failed to serve the request, no workers available\n");
  EXPECT_TRUE(m2->Trigger(base::Background()));
}

// A request that a runtime's actor dropped unread (it ended, as in a
// switch) is asked for again and served by the runtime in its place.
TEST_F(ManagerTest, ARequestARuntimeDroppedUnreadIsAskedAgain) {
  actor::System other;
  actor::Ref ended = other.SpawnPrefix(actor::Props::FromFunc([](actor::Context&) {}), "ended");
  ASSERT_FALSE(other.StopWait(ended, 20s));
  auto asked = std::make_shared<std::atomic<int>>(0);
  class dropsFirst : public actor::Actor {
   public:
    dropsFirst(actor::Ref ended, std::shared_ptr<std::atomic<int>> asked) : ended_(ended), asked_(asked) {}
    void Receive(actor::Context& c) override {
      if (!c.Message().Is<HandlerRequest>()) return;
      if (++*asked_ == 1) {
        c.Forward(ended_);
        return;
      }
      c.Respond(HandlerReply{base::http::MakeHandler(
          [](base::http::ResponseWriter& w, base::http::Request&) { w.Write(std::string_view("served")).error().Ignore(); })});
    }

   private:
    actor::Ref ended_;
    std::shared_ptr<std::atomic<int>> asked_;
  };
  auto m = Make({WithRuntime("qxc", [ended, asked](ManagerActor&, const std::string&, const std::string&) {
    return RuntimeChild{actor::Props::FromProducer([ended, asked] { return std::make_unique<dropsFirst>(ended, asked); }),
                        "leases"};
  })});
  auto got = Serve(*m, "GET", "/v1.44/version");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "served");
  EXPECT_EQ(asked->load(), 2);
}

TEST_F(ManagerTest, CapacityBoundsTheSlotPrefixes) {
  auto m = Make({WithCapacity(3)});
  // The stand-in cloud answers the agent's own calls as an idle engine.
  for (const char* ok : {"/containers/json", "/0/containers/json", "/2/containers/json"})
    EXPECT_EQ(Serve(*m, "GET", ok).status, 200) << ok;
  auto out = Serve(*m, "GET", "/3/containers/json");
  EXPECT_EQ(out.status, 410);
  EXPECT_EQ(out.body, "This context is inactive");
}

TEST_F(ManagerTest, PermanentFailureStopsOnceAndWaitersSeeStopping) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto m = Make({WithRuntime("qxc", Silent(asked))});
  std::atomic<int> stopping{0};
  base::WaitGroup wg;
  for (int i = 0; i < 3; ++i) {
    wg.Go([&] {
      auto a = Serve(*m, "POST", "/containers/create");
      if (a.status == 503 && a.body == "Failed to get a worker: agent will be stopped\n") ++stopping;
    });
  }
  ASSERT_TRUE(Eventually([&] { return asked->load() == 3; })) << "the three are waiting";
  base::Error cause = base::New("zones gone for good");
  m->system->Send(m->pid, DiscoveryFailed(cause));
  m->system->Send(m->pid, DiscoveryFailed(base::New("second")));
  wg.Wait();
  EXPECT_EQ(stopping.load(), 3);
  // The cause goes to one receiver, then the channel closes.
  auto got = m->Done().Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(base::Is(*got, cause));
  EXPECT_FALSE(m->Done().Recv().has_value());
  // The second failure is logged too, unless the stop overtook it in the
  // mailbox; either way it stops nothing more.
  EXPECT_TRUE(Eventually([&] { return Count("Permanent discovery error occurred, stopping the manager") >= 1; }));
  EXPECT_LE(Count("Permanent discovery error occurred, stopping the manager"), 2u);
  m->stop(base::Error());  // once only
  EXPECT_FALSE(m->Stop());
}

TEST_F(ManagerTest, OtherFailuresLeaveTheManagerRunning) {
  auto m = Make({});
  m->system->Send(m->pid, actor::Message::FromError(base::Make<lease::LeaseDeniedError>("Service disabled", "off"),
                                                     "lease::LeaseDeniedError"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(m->Stopping().Closed());
  EXPECT_EQ(Serve(*m, "GET", "/containers/json").status, 200);

  // A permanent obtain failure or ingestion failure does stop it, with
  // what it carries.
  base::Error inner = base::New("ingestion refused");
  m->system->Send(m->pid, actor::Message::FromError(base::Make<velkor::events::PermanentEventsError>(inner),
                                                     "events::PermanentEventsError"));
  auto got = m->Done().Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(base::Is(*got, inner));

  auto m2 = Make({});
  base::Error lost = base::New("sign-in lost");
  m2->system->Send(m2->pid, actor::Message::FromError(base::Make<lease::PermanentLeaseObtainError>(lost),
                                                       "lease::PermanentLeaseObtainError"));
  auto got2 = m2->Done().Recv();
  ASSERT_TRUE(got2.has_value());
  EXPECT_TRUE(base::Is(*got2, lost));
}

// A runtime child whose stop never ends (until released at the test's end).
class stuck : public actor::Actor {
 public:
  explicit stuck(base::Chan<base::Unit> release) : release_(std::move(release)) {}
  void Receive(actor::Context& ctx) override {
    if (ctx.Message().Is<actor::Stopping>()) (void)release_.Recv();
  }

 private:
  base::Chan<base::Unit> release_;
};

TEST_F(ManagerTest, StopOfAHangingTreeIsBounded) {
  auto release = base::MakeChan<base::Unit>();
  auto m = Make({WithStopTimeout(300ms), WithRuntime("qxc", [release](ManagerActor&, const std::string&,
                                                                      const std::string&) {
                   return RuntimeChild{actor::Props::FromProducer([release] { return std::make_unique<stuck>(release); }),
                                       "leases"};
                 })});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Count("Failed waiting for manager to stop"), 1u);
  release.Close().Ignore();
}

// The stop gives up on a termination the lease service never answers; the
// manager's end then waits for that turn, which ends with the actor system,
// before what the turn uses goes.
TEST_F(ManagerTest, TheManagersEndOutlastsATerminationTheServiceNeverAnswers) {
  auto svc = ::testing::leaseservice::LeaseService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  lease::Lease l{.ID = "lease-stuck", .LeaseExtensionEndpoint = (*svc)->ExtensionEndpoint("lease-stuck")};
  (*svc)->Script("DELETE", "/lease/lease-stuck", {::testing::leaseservice::Answer{.status = 204, .delay = 1h}});
  auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", "", nullptr, keeper.keeper);
  auto asked = base::MakeChan<base::Unit>(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The cloud runtime's exterminator of one lease, terminating at its stop.
  RuntimeFactory withExterminator = [&](ManagerActor& parent, const std::string&, const std::string&) {
    actor::Props ext = exterminatorProps(true, l, 0, parent.manager.client)
                           .WithReceiverMiddleware([asked, ended](actor::ReceiverFunc next) -> actor::ReceiverFunc {
                             return [next, asked, ended](actor::Context& ctx, const actor::Envelope& env) {
                               bool stopping = env.message.Is<actor::Stopping>();
                               if (stopping) (void)asked.TrySend(base::Unit{});
                               next(ctx, env);
                               if (stopping) ended->store(true);
                             };
                           });
    return RuntimeChild{actor::Props::FromFunc([ext](actor::Context& ctx) {
                          if (ctx.Message().Is<actor::Started>()) ctx.SpawnPrefix(ext, "exterminator");
                        }),
                        "leases"};
  };
  auto m = NewManager(client, logs::Slog(rec), keeper.keeper,
                      {WithStopTimeout(300ms), WithRuntime("qxc", withExterminator)});
  EXPECT_FALSE(m->Stop());
  ASSERT_TRUE(::testing::support::RecvWithin(asked));
  EXPECT_EQ(Count("Failed waiting for manager to stop"), 1u);
  EXPECT_FALSE(ended->load());
  // The last holder goes here, so the manager's end runs on this task.
  ASSERT_TRUE(Eventually([&] { return m.use_count() == 1; }));
  m.reset();
  EXPECT_TRUE(ended->load()) << "the manager was freed with the termination's turn still running";
}

// Answers every call with its own name.
RuntimeFactory Named(std::string name) {
  return [name](ManagerActor&, const std::string&, const std::string&) {
    return RuntimeChild{actor::Props::FromFunc([name](actor::Context& ctx) {
                          if (!ctx.Message().Is<HandlerRequest>()) return;
                          ctx.Respond(HandlerReply{base::http::MakeHandler(
                              [name](base::http::ResponseWriter& w, base::http::Request&) {
                                w.WriteHeader(200);
                                (void)w.Write(name);
                              })});
                        }),
                        "leases"};
  };
}

// The child being left learns it at the user's switch, before the manager
// actor has read it (so a boot the child has begun starts no VM for a
// runtime already left), and only once; a switch to a type the manager does
// not know leaves the current child serving and untold.
TEST_F(ManagerTest, TheChildBeingLeftIsToldAtTheSwitchAndNotForAnUnknownType) {
  auto told = std::make_shared<std::atomic<int>>(0);
  auto gate = base::MakeChan<base::Unit>();
  RuntimeFactory leavable = [told](ManagerActor& parent, const std::string& n, const std::string& h) {
    RuntimeChild c = Named("first")(parent, n, h);
    c.leaving = [told] { told->fetch_add(1); };
    return c;
  };
  // The manager actor is held in a turn of the second runtime's factory,
  // so a switch's message waits unread.
  RuntimeFactory held = [gate](ManagerActor& parent, const std::string& n, const std::string& h) {
    (void)gate.Recv();
    return Named("second")(parent, n, h);
  };
  auto m = Make({WithRuntime("qxc", leavable), WithRuntime("local", held)});
  ASSERT_EQ(Serve(*m, "GET", "/_ping").body, "first");
  m->SwitchToRuntime("no-such-runtime", "", "");
  ASSERT_EQ(Serve(*m, "GET", "/_ping").body, "first");
  EXPECT_EQ(told->load(), 0) << "a switch the manager will not make told the child it was left";
  m->SwitchToRuntime("local", "default", "unix:///nowhere");
  EXPECT_EQ(told->load(), 1) << "the child was not told at the switch";
  ASSERT_FALSE(gate.Send(base::Unit{}));
  EXPECT_EQ(Serve(*m, "GET", "/_ping").body, "second");
  EXPECT_EQ(told->load(), 1) << "the child was told twice";
}

// A failure in the manager actor's turn (here the local runtime's factory,
// once) restarts it; the fresh instance serves the runtime chosen before,
// never the cloud one it starts with.
TEST_F(ManagerTest, ARestartOfTheManagerActorKeepsTheChosenRuntime) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  auto store = state::NewStore({state::WithEphemeralStorage()});
  auto calls = std::make_shared<std::atomic<int>>(0);
  RuntimeFactory local = [calls](ManagerActor& parent, const std::string& name, const std::string& host) {
    if (++*calls == 1) throw std::runtime_error("the local runtime cannot be made");
    return LocalRuntime()(parent, name, host);
  };
  auto m = Make({WithStore(store), WithRuntime("qxc", Named("qxc")), WithRuntime("local", local)});
  ASSERT_EQ(Serve(*m, "GET", "/_ping").body, "qxc");
  m->SwitchToRuntime("local", "default", (*srv)->Host());
  auto a = Serve(*m, "GET", "/_ping");
  EXPECT_EQ(a.header.Get(velkor::kLeaseIDHeader), "l-local-default-" + store->InstallationID()) << a.body;
  EXPECT_EQ(calls->load(), 2);
  // The published handler is the fresh instance's, taken without the actors.
  EXPECT_TRUE(Eventually([&] { return m->fast.load() && m->fast.load()->gen == m->switches.load(); }));
  EXPECT_EQ(Serve(*m, "GET", "/_ping").header.Get(velkor::kLeaseIDHeader), "l-local-default-" + store->InstallationID());
}

// A manager actor failing at every start ends past its restart budget; the
// manager then stops with that cause, and a waiting call ends with it.
TEST_F(ManagerTest, AManagerActorThatEndsForGoodStopsTheManager) {
  RuntimeFactory broken = [](ManagerActor&, const std::string&, const std::string&) -> RuntimeChild {
    throw std::runtime_error("no cloud runtime");
  };
  auto m = Make({WithRuntime("qxc", broken)});
  auto a = Serve(*m, "GET", "/_ping");
  EXPECT_EQ(a.status, 503) << a.body;
  auto cause = ::testing::support::RecvWithin(m->Done());
  ASSERT_TRUE(cause);
  EXPECT_NE(cause->Message().find("actor stopped"), std::string::npos) << cause->Message();
}

TEST_F(ManagerTest, LocalRuntimeProxiesAndReportsItsEngine) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  std::string id = engine->AddContainer({.name = "db", .image = "postgres", .state = "running"});
  auto store = state::NewStore({state::WithEphemeralStorage()});
  auto m = Make({WithStore(store)});
  const std::string lease_id = "l-local-default-" + store->InstallationID();

  m->SwitchToRuntime("local", "default", (*srv)->Host());
  ASSERT_TRUE(Eventually([&] { return Serve(*m, "GET", "/containers/json").header.Get(velkor::kLeaseIDHeader) == lease_id; }));
  // Internal and self-check calls get the same proxy.
  auto diag = Serve(*m, "GET", "/containers/json", base::Background(),
                    {{"X-QXC-Client-Self-Diagnosis", "true"}, {"X-QXC-Client-Internal-Call", "true"}});
  EXPECT_EQ(diag.header.Get(velkor::kLeaseIDHeader), lease_id);
  EXPECT_NE(diag.body.find(id), std::string::npos);
  ASSERT_TRUE(keeper.WaitFor<EngineStartedAction>(1));
  EXPECT_EQ(keeper.All<EngineStartedAction>().at(0).LeaseID, lease_id);
  EXPECT_TRUE(keeper.All<EngineStartedAction>().at(0).Dialer);

  // An interrupt changes nothing; a second switch to the same runtime
  // replaces the actor under the same lease id.
  m->Interrupt();
  m->SwitchToRuntime("local", "default", (*srv)->Host());
  ASSERT_TRUE(keeper.WaitFor<EngineStoppingAction>(1));
  ASSERT_TRUE(keeper.WaitFor<EngineStartedAction>(2));
  EXPECT_EQ(keeper.All<EngineStoppingAction>().at(0).LeaseID, lease_id);
  EXPECT_EQ(keeper.All<EngineStartedAction>().at(1).LeaseID, lease_id);

  // A host that makes no dialer: the runtime stays selected, unusable.
  m->SwitchToRuntime("local", "broken", "not-a-host");
  ASSERT_TRUE(Eventually([&] { return Serve(*m, "GET", "/containers/json").status == 503; }));
  auto a = Serve(*m, "GET", "/containers/json");
  EXPECT_EQ(a.body, "Local runtime broken is not available\n");
  EXPECT_EQ(Count("Failed to create local velkor dialer"), 1u);
  EXPECT_EQ(keeper.All<EngineStartedAction>().size(), 2u);
}

TEST_F(ManagerTest, StopsWithAnEndedKeeperDoNotWait) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  ASSERT_TRUE(engine);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto k = broker::StartKeeper(ctx);
  auto m = NewManager(nullptr, logs::Slog(rec), k, {WithStopTimeout(5s)});
  m->SwitchToRuntime("local", "default", (*srv)->Host());
  ASSERT_TRUE(Eventually([&] { return !Serve(*m, "GET", "/_ping").header.Get(velkor::kLeaseIDHeader).empty(); }));
  cancel();  // the agent's keeper ends first at shutdown
  (void)k->Done().Recv();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(Count("Failed waiting for manager to stop"), 0u);
}

struct noted {};  // changes nothing in the engine state

// The engine-state keeper's subscriptions may wait for the actors (here a
// Trigger, as a call through the endpoint would), while runtimes report
// their engines to that keeper from their turns. Held up by such a
// subscription, the keeper must not hold up those turns in turn, else the
// subscription waits for a runtime stuck behind itself.
TEST_F(ManagerTest, ASubscriptionThatWaitsForTheActorsNeverHangsTheRuntimesThatReportToIt) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  base::Cleanup endKeeper([kcancel = kcancel] { kcancel(); });
  auto k = broker::StartKeeper(kctx);
  auto made = std::make_shared<std::atomic<int>>(0);
  RuntimeFactory local = [made](ManagerActor& parent, const std::string& name, const std::string& host) {
    ++*made;
    return LocalRuntime()(parent, name, host);
  };
  auto m = NewManager(nullptr, logs::Slog(rec), k, {WithHandlerTimeout(20s), WithRuntime("local", local)});
  managers.push_back(m);
  auto gate = base::MakeChan<base::Unit>();
  auto entered = base::MakeChan<base::Unit>(1);
  auto triggered = base::MakeChan<base::Error>(16);
  std::weak_ptr<Manager> weak = m;
  ASSERT_TRUE(k->Subscribe([weak, gate, entered, triggered](const keeper::Action& a, const broker::EngineStatePtr&,
                                                            const broker::EngineStatePtr&) {
    if (!a.Is<EngineStartedAction>()) return;
    (void)entered.TrySend(base::Unit{});
    (void)gate.Recv();  // the first one waits until the next runtime is under way
    if (auto m = weak.lock()) (void)triggered.Send(m->Trigger(base::Background()));
  }));
  m->SwitchToRuntime("local", "default", (*srv)->Host());
  ASSERT_TRUE(::testing::support::RecvWithin(entered));
  // Other writers meanwhile: the run loop's one slot towards the
  // dispatcher, and the loop itself, are taken.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(k->Submit(noted{}));
  m->SwitchToRuntime("local", "default", (*srv)->Host());
  ASSERT_TRUE(Eventually([&] { return made->load() == 2; }));
  gate.Close().Ignore();
  for (int i = 0; i < 2; ++i) {
    auto err = ::testing::support::RecvWithin(triggered, 60s);
    ASSERT_TRUE(err) << "trigger " << i << " never came back";
    EXPECT_FALSE(*err) << "trigger " << i << ": " << err->Message();
  }
}

// An embedded runtime stand-in whose VM takes a while to stop; it records
// when each instance starts and stops.
struct Timeline {
  std::mutex mu;  // guards events
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return events;
  }
};

class slowVM : public actor::Actor {
 public:
  slowVM(int n, std::shared_ptr<Timeline> t) : n_(n), t_(std::move(t)) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>()) t_->Add("start " + std::to_string(n_));
    if (m.Is<actor::Stopping>()) {
      std::this_thread::sleep_for(300ms);  // the VM's graceful stop
      t_->Add("stopped " + std::to_string(n_));
    }
    if (m.Is<HandlerRequest>()) {
      ctx.Respond(HandlerReply{base::http::MakeHandler([n = n_](base::http::ResponseWriter& w, base::http::Request&) {
        w.WriteHeader(200);
        (void)w.Write("vm " + std::to_string(n));
      })});
    }
  }

 private:
  int n_;
  std::shared_ptr<Timeline> t_;
};

TEST_F(ManagerTest, NewEmbeddedRuntimeWaitsForThePreviousVM) {
  auto timeline = std::make_shared<Timeline>();
  auto made = std::make_shared<std::atomic<int>>(0);
  auto m = Make({WithRuntime("embedded", [timeline, made](ManagerActor&, const std::string&, const std::string&) {
    int n = ++*made;
    return RuntimeChild{actor::Props::FromProducer([n, timeline] { return std::make_unique<slowVM>(n, timeline); }),
                        "embedded"};
  })});
  m->SwitchToRuntime("embedded", "embedded", "");
  ASSERT_TRUE(Eventually([&] { return Serve(*m, "GET", "/info").body == "vm 1"; }));
  m->SwitchToRuntime("embedded", "embedded", "");
  // A request during the wait is held and served by the new VM.
  EXPECT_EQ(Serve(*m, "GET", "/info").body, "vm 2");
  EXPECT_EQ(timeline->All(), (std::vector<std::string>{"start 1", "stopped 1", "start 2"}));
}

// Fails at every start: past its restart budget the runtime stops it.
actor::Props FailingAtStart(std::string why) {
  return actor::Props::FromFunc([why](actor::Context& c) {
    if (c.Message().Is<actor::Started>()) c.Fail(base::New(why));
  });
}

TEST_F(ManagerTest, ARuntimeThatStopsForGoodEndsTheManagerWithItsCause) {
  struct Case {
    const char* name;
    const char* type;
    const char* cause;
    RuntimeFactory runtime;
  };
  Case cases[] = {
      {"the local runtime actor", "local", "the local runtime stopped: engine socket unreadable",
       [](ManagerActor&, const std::string&, const std::string&) {
         return RuntimeChild{FailingAtStart("engine socket unreadable"), "local-lease"};
       }},
      {"a slot of the cloud router", "qxc", "the qxc runtime stopped: the lease actor of slot 0 stopped: engine socket unreadable",
       [](ManagerActor& parent, const std::string&, const std::string&) {
         auto logger = parent.logger;
         return RuntimeChild{
             routerProps(1, [](int) { return FailingAtStart("engine socket unreadable"); }, logger), "leases"};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make({WithRuntime(c.type, c.runtime)});
    if (std::string(c.type) != "qxc") m->SwitchToRuntime(c.type, "default", "unix:///nowhere");
    std::optional<base::Error> cause;
    base::Select(base::OnRecv(m->Done(), [&](std::optional<base::Error> e) { if (e) cause = *e; }),
                 base::OnDone(base::WithTimeout(base::Background(), 20s).first));
    ASSERT_TRUE(cause.has_value()) << "the manager kept a runtime that is gone";
    EXPECT_EQ(cause->Message(), c.cause);
    // No call waits for, or is asked again at, a child that is gone.
    auto a = Serve(*m, "POST", "/containers/create");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, std::string(kStoppingMessage) + "\n");
  }
}

// Records, and holds the manager's stop where it logs that it is
// stopping, until released.
class holdingStop : public logs::RecordingHandler {
 public:
  void Handle(const logs::Record& r) override {
    RecordingHandler::Handle(r);
    if (r.message != "Manager is stopping...") return;
    reached.Close().Ignore();
    (void)release.Recv();
  }
  base::Chan<base::Unit> reached = base::MakeChan<base::Unit>();
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>();
};

// Between the end of its runtime and the end of the manager, a call must
// not be asked of the child that is gone, which refuses it at once: three
// asks of it end in "no workers". It waits, and gets the manager's end.
TEST_F(ManagerTest, ACallAfterTheRuntimeEndedGetsTheManagersEndNotTheGoneChildsRefusal) {
  auto hold = std::make_shared<holdingStop>();
  auto m = NewManager(nullptr, logs::Slog(hold), keeper.keeper,
                      {WithHandlerTimeout(20s), WithRuntime("local", [](ManagerActor&, const std::string&,
                                                                           const std::string&) {
                         return RuntimeChild{FailingAtStart("engine socket unreadable"), "local-lease"};
                       })});
  managers.push_back(m);
  base::Cleanup letGo([hold] { hold->release.Close().Ignore(); });
  m->SwitchToRuntime("local", "default", "unix:///nowhere");
  ASSERT_EQ(0, base::Select(base::OnRecv(hold->reached), base::OnDone(base::WithTimeout(base::Background(), 20s).first)))
      << "the runtime never ended";
  auto answer = base::MakeChan<Served>(1);
  base::Go([m, answer] { answer.TrySend(Serve(*m, "POST", "/containers/create")); });
  std::optional<Served> early;
  base::Select(base::OnRecv(answer, [&](std::optional<Served> a) { early = a; }),
               base::OnRecv(base::RealClock().After(1s)));
  EXPECT_FALSE(early.has_value()) << early->status << " " << early->body;
  hold->release.Close().Ignore();
  std::optional<Served> got = early;
  if (!got) {
    base::Select(base::OnRecv(answer, [&](std::optional<Served> a) { got = a; }),
                 base::OnRecv(base::RealClock().After(20s)));
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, std::string(kStoppingMessage) + "\n");
}

// Lets the wrapped runtime take its start only once open is closed.
RuntimeFactory HeldAtStart(RuntimeFactory f, base::Chan<base::Unit> open) {
  return [f, open](ManagerActor& parent, const std::string& name, const std::string& host) {
    RuntimeChild c = f(parent, name, host);
    c.props = c.props.WithReceiverMiddleware([open](actor::ReceiverFunc next) -> actor::ReceiverFunc {
      return [open, next](actor::Context& ctx, const actor::Envelope& env) {
        if (env.message.Is<actor::Started>()) (void)open.Recv();
        next(ctx, env);
      };
    });
    return c;
  };
}

TEST_F(ManagerTest, ASwitchAwayFromAnIdleEmbeddedRuntimeBootsNoVMAndItsCallGoesToTheNewRuntime) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  auto store = state::NewStore({state::WithEphemeralStorage()});
  auto boots = std::make_shared<std::atomic<int>>(0);
  VMStarter starter = [boots](const base::Context& ctx, const vm::VMConfig&) -> base::Result<vm::VMPtr> {
    ++*boots;
    (void)ctx.Done().Recv();
    return ctx.Err();
  };
  auto open = base::MakeChan<base::Unit>();
  auto m = Make({WithStore(store), WithRuntime("embedded", HeldAtStart(EmbeddedRuntime(vm::VMConfig{}, starter), open))});
  m->SwitchToRuntime("embedded", "embedded", "");
  // A create (not the agent's own call) waits in the idle embedded actor's
  // mailbox while the user switches to the local engine.
  auto answer = base::MakeChan<Served>(1);
  base::Go([m, answer] { answer.Send(Serve(*m, "POST", "/v1.44/containers/create?name=web")).Ignore(); });
  std::this_thread::sleep_for(300ms);
  m->SwitchToRuntime("local", "default", (*srv)->Host());
  std::this_thread::sleep_for(300ms);
  open.Close().Ignore();
  std::optional<Served> got;
  base::Select(base::OnRecv(answer, [&](std::optional<Served> a) { got = a; }),
               base::OnDone(base::WithTimeout(base::Background(), 20s).first));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->header.Get(velkor::kLeaseIDHeader), "l-local-default-" + store->InstallationID())
      << got->status << " " << got->body;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(boots->load(), 0) << "a VM booted after the switch away";
  EXPECT_TRUE(keeper.All<broker::EmbeddedRuntimeStartingAction>().empty());
}

// The user switches away from the idle embedded runtime right after a call,
// again and again, with nothing holding either side back: however the
// call's turn and the stop meet, a boot never begins once the stop has
// arrived (the next runtime is made in the same turn of the manager, right
// after the stop), and every call is answered by the local engine. Calls
// with no switch behind them still boot the VM.
TEST_F(ManagerTest, AStopThatArrivesBeforeTheEmbeddedBootBeginsPreventsIt) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  auto store = state::NewStore({state::WithEphemeralStorage()});
  std::atomic<int> made{0}, left{0}, boots{0}, late{0};
  auto embedded = [&](ManagerActor& parent, const std::string& name, const std::string& host) {
    int gen = ++made;
    VMStarter starter = [&, gen](const base::Context& ctx, const vm::VMConfig&) -> base::Result<vm::VMPtr> {
      if (left.load() >= gen && !ctx.Err()) ++late;
      ++boots;
      (void)ctx.Done().Recv();
      return ctx.Err();
    };
    return EmbeddedRuntime(vm::VMConfig{}, starter)(parent, name, host);
  };
  auto local = [&](ManagerActor& parent, const std::string& name, const std::string& host) {
    left.store(made.load());
    return LocalRuntime()(parent, name, host);
  };
  auto m = Make({WithStore(store), WithRuntime("embedded", embedded), WithRuntime("local", local)});
  const std::string localLease = "l-local-default-" + store->InstallationID();

  constexpr int kSwitches = 200;
  for (int i = 0; i < kSwitches && !HasFailure(); ++i) {
    m->SwitchToRuntime("embedded", "embedded", "");
    auto answer = base::MakeChan<Served>(1);
    base::Go([m, answer] { answer.Send(Serve(*m, "POST", "/v1.44/containers/create?name=web")).Ignore(); });
    // The switch comes a little later each time: the call meets it at
    // every step of its way, from before the manager to the boot's task.
    for (auto until = std::chrono::steady_clock::now() + (i % 50) * 10us; std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    m->SwitchToRuntime("local", "default", (*srv)->Host());
    std::optional<Served> got;
    base::Select(base::OnRecv(answer, [&](std::optional<Served> a) { got = a; }),
                 base::OnDone(base::WithTimeout(base::Background(), 20s).first));
    ASSERT_TRUE(got.has_value()) << "switch " << i;
    EXPECT_EQ(got->header.Get(velkor::kLeaseIDHeader), localLease) << i << ": " << got->status << " " << got->body;
  }
  EXPECT_EQ(late.load(), 0) << "boots begun after the switch away had stopped the runtime, of " << boots.load()
                            << " begun in " << kSwitches << " switches";
  std::cout << "boots begun: " << boots.load() << ", after the stop: " << late.load() << "\n";

  // With no switch behind it the call boots the VM.
  m->SwitchToRuntime("embedded", "embedded", "");
  const int before = boots.load();
  base::Go([m] { (void)Serve(*m, "POST", "/v1.44/containers/create?name=web"); });
  EXPECT_TRUE(Eventually([&] { return boots.load() == before + 1; })) << "the call began no boot";
}

// Publishes a slot route and a handler as soon as it starts; the handler's
// answers name the child.
class publishing : public actor::Actor {
 public:
  explicit publishing(int n) : n_(n) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>() && ctx.Parent()) {
      ctx.Request(ctx.Parent(), PublishedRoute{0, std::make_shared<const DirectRoute>(DirectRoute{
                                                      [](base::http::ResponseWriter&, base::http::Request&, bool,
                                                         bool) { return false; }})});
      ctx.Request(ctx.Parent(), PublishedHandler{base::http::MakeHandler(
                                    [n = n_](base::http::ResponseWriter& w, base::http::Request&) {
                                      w.Header().Set("X-Child", std::to_string(n));
                                      w.WriteHeader(200);
                                    })});
    }
    // Until then the actors answer.
    if (m.Is<HandlerRequest>())
      ctx.Respond(HandlerReply{base::http::MakeHandler(
          [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); })});
  }

 private:
  int n_;
};

TEST_F(ManagerTest, SwitchesLeaveThePublishedTablesAsTheyWere) {
  auto made = std::make_shared<std::atomic<int>>(0);
  RuntimeFactory f = [made](ManagerActor&, const std::string&, const std::string&) {
    int n = ++*made;
    return RuntimeChild{actor::Props::FromProducer([n] { return std::make_unique<publishing>(n); }), "leases"};
  };
  auto m = Make({WithRuntime("qxc", f), WithRuntime("local", f)});
  // Served by the handler the newest child published: the manager took
  // its route and handler.
  auto published = [&] {
    return Eventually([&] { return Serve(*m, "GET", "/_ping").header.Get("X-Child") == std::to_string(made->load()); });
  };
  ASSERT_TRUE(published());
  m->SwitchToRuntime("local", "default", "");
  ASSERT_TRUE(published());
  std::this_thread::sleep_for(200ms);
  const size_t handlers = m->keep.size(), routes = m->keptRoutes.size();
  for (int i = 0; i < 200; ++i) {
    m->SwitchToRuntime(i % 2 ? "local" : "qxc", "default", "");
    ASSERT_TRUE(published()) << "switch " << i;
  }
  EXPECT_TRUE(Eventually([&] { return m->keep.size() <= handlers && m->keptRoutes.size() <= routes; }, 2s))
      << m->keep.size() << " handlers and " << m->keptRoutes.size() << " routes kept, " << handlers << " and "
      << routes << " after the first switch";
}

struct boom {
  static constexpr std::string_view kMessageName = "test::boom";
};

TEST_F(ManagerTest, ARestartedLocalRuntimeReportsItsEngineGoneBeforeItStartsAgain) {
  auto srv = es::Server::StartUnix();
  ASSERT_TRUE(srv.ok());
  auto engine = es::Engine::Install(**srv);
  actor::System sys;
  // A failure in the actor's turn (here a middleware's): the runtime
  // restarts it with a fresh instance.
  auto props = NewLocalLease("default", (*srv)->Host(), "iid", keeper.keeper, nullptr, logs::Slog(rec))
                   .WithReceiverMiddleware([](actor::ReceiverFunc next) -> actor::ReceiverFunc {
                     return [next](actor::Context& ctx, const actor::Envelope& env) {
                       if (env.message.Is<boom>()) throw std::runtime_error("boom");
                       next(ctx, env);
                     };
                   });
  auto ref = sys.SpawnPrefix(props, "local-lease");
  ASSERT_TRUE(keeper.WaitFor<EngineStartedAction>(1));
  sys.Send(ref, boom{});
  ASSERT_TRUE(keeper.WaitFor<EngineStartedAction>(2));
  std::vector<std::string> order;
  for (const auto& a : keeper.Actions()) {
    if (a.As<EngineStartedAction>()) order.push_back("started");
    if (a.As<EngineStoppingAction>()) order.push_back("stopping");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"started", "stopping", "started"}));
  ASSERT_FALSE(sys.PoisonWait(ref, 10s));
  ASSERT_TRUE(keeper.WaitFor<EngineStoppingAction>(2));
}

}  // namespace
}  // namespace agent::lease::manage
