#include "agent/pkg/lease/manage/extender.h"
#include "testing/support/recv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "agent/pkg/logs/recording_handler.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWait = 20s;

using testing::support::RecvWithin;

// Waits until one of msgs is logged.
bool WaitLogged(const logs::RecordingHandler& rec, const std::vector<std::string>& msgs) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : rec.Messages())
      if (std::find(msgs.begin(), msgs.end(), m) != msgs.end()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

HttpActivityStarted Request(std::string id, std::string method, std::string path, bool diagnosis = false,
                            bool internal = false) {
  return HttpActivityStarted{.id = std::move(id), .diagnosis = diagnosis, .internal = internal,
                             .method = std::move(method), .path = std::move(path), .ua = "test-ua",
                             .started = base::RealClock().Now()};
}

// The extender's state with what it tells its parent, as texts:
// "block (http:GET /x)" or "allow".
struct Tracker {
  extenderState state{base::Background(), nullptr, lease::Lease{.ID = "lease-1"}, 0, logs::Slog()};
  std::vector<std::string> told;
  void Send(actor::Message m) {
    state.handle(m, [&](actor::Message t) {
      if (auto* b = t.As<BlockIdle>()) told.push_back("block " + b->why);
      if (t.Is<AllowIdle>()) told.push_back("allow");
    });
  }
};

TEST(ExtenderTest, IdleIsBlockedByTheFirstActivityAndAllowedAfterTheLast) {
  struct Case {
    std::string name;
    std::vector<actor::Message> messages;
    std::vector<std::string> told;
    bool extending;
  };
  base::Error closed = base::New("connection reset");
  std::vector<Case> cases = {
      {"an internal request counts for nothing",
       {Request("i", "GET", "/_ping", false, true), HttpActivityFinished{"i"}},
       {},
       false},
      {"a diagnosis request blocks and allows idle but does not extend",
       {Request("d", "GET", "/_ping", true), HttpActivityFinished{"d"}},
       {"block (http:GET /_ping)", "allow"},
       false},
      {"the first real request extends",
       {Request("d", "GET", "/_ping", true), HttpActivityFinished{"d"}, Request("r", "POST", "/containers/create"),
        HttpActivityFinished{"r"}},
       // The timer that the first allow started asks again itself.
       {"block (http:GET /_ping)", "allow"},
       true},
      {"two overlapping requests",
       {Request("a", "GET", "/a"), Request("b", "GET", "/b"), HttpActivityFinished{"a"}, HttpActivityFinished{"b"}},
       {"block (http:GET /a)", "allow"},
       true},
      {"a request and a forwarded connection overlapping",
       {Request("a", "GET", "/a"), PortActivityStarted{.id = 1, .port = 8080}, HttpActivityFinished{"a"},
        PortActivityFinished{1}},
       {"block (http:GET /a)", "allow"},
       true},
      {"a forwarded connection first",
       {PortActivityStarted{.id = 1, .port = 8080}, Request("a", "GET", "/a"), PortActivityFinished{1},
        HttpActivityFinished{"a"}},
       {"block (port:8080)", "allow"},
       true},
      {"a failed connection alone",
       {PortActivityStarted{.id = 1, .port = 5432}, PortActivityFailed(closed, 1)},
       {"block (port:5432)", "allow"},
       false},
      {"an unknown connection's end while idle allows once more",
       {PortActivityFinished{9}},
       {"allow"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    for (const auto& m : c.messages) t.Send(m);
    EXPECT_EQ(t.told, c.told);
    EXPECT_EQ(t.state.extending(), c.extending);
  }
}

TEST(ExtenderTest, TheTimerIsToldWhatIsLeftToWaitAndAFiredOneIsAskedForAgain) {
  Tracker t;
  t.Send(Request("a", "GET", "/a"));
  t.Send(HttpActivityFinished{"a"});
  ASSERT_EQ(t.told, (std::vector<std::string>{"block (http:GET /a)", "allow"}));
  // Busy when the timer fires: a whole timeout more, whatever came before.
  t.Send(PortActivityStarted{.id = 1, .port = 8080});
  EXPECT_EQ(t.state.untilIdle(1h), base::Duration(1h));
  t.Send(PortActivityFinished{1});
  base::Duration left = t.state.untilIdle(1h);
  EXPECT_GT(left, 59min);
  EXPECT_LE(left, base::Duration(1h));
  EXPECT_EQ(t.told.size(), 2u) << "a running timer needs no new allow";
  // Idle long enough: release, and the next end starts a timer again.
  EXPECT_EQ(t.state.untilIdle(0s), base::Duration::zero());
  t.Send(Request("b", "GET", "/b"));
  t.Send(HttpActivityFinished{"b"});
  EXPECT_EQ(t.told, (std::vector<std::string>{"block (http:GET /a)", "allow", "block (http:GET /b)", "allow"}));
  // A call handed its handler but not yet started counts as activity.
  t.state.touched();
  EXPECT_GT(t.state.untilIdle(1h), 59min);
  EXPECT_EQ(t.state.untilIdle(0s), base::Duration::zero());
  // A timer the parent dropped on its own is asked for again too.
  t.state.timerDropped();
  t.Send(Request("c", "GET", "/c"));
  t.Send(HttpActivityFinished{"c"});
  EXPECT_EQ(t.told.back(), "allow");
  EXPECT_EQ(t.told.size(), 6u);
}

std::vector<std::string> Texts(const lease::Activities& acts) {
  std::vector<std::string> out;
  for (const auto& a : acts.items) {
    std::string what = a.Kind == "http" ? std::get<lease::HttpActivityDetails>(a.Details).Path
                                        : std::to_string(std::get<lease::PortActivityDetails>(a.Details).Port);
    out.push_back(a.Kind + " " + what + " " + a.State);
  }
  return out;
}

TEST(ExtenderTest, AReportHasTheLastTenFinishedActivitiesThenTheOngoingOnes) {
  Tracker t;
  t.Send(Request("long", "GET", "/events"));
  t.Send(PortActivityStarted{.id = 1, .port = 8080});
  // Many more than a report holds: only the latest are kept between two.
  for (int i = 1; i <= 45; ++i) {
    std::string id = fmt::format("r{:02}", i);
    t.Send(Request(id, "GET", "/" + id));
    t.Send(HttpActivityFinished{id});
  }
  // A failed connection is no activity.
  t.Send(PortActivityStarted{.id = 2, .port = 9090});
  t.Send(PortActivityFailed(base::New("reset"), 2));

  std::vector<std::string> want;
  for (int i = 36; i <= 45; ++i) want.push_back(fmt::format("http /r{:02} finished", i));
  want.push_back("http /events active");
  want.push_back("port 8080 active");
  EXPECT_EQ(Texts(t.state.report()), want);
  // The next report starts afresh: only what still goes on.
  EXPECT_EQ(Texts(t.state.report()), (std::vector<std::string>{"http /events active", "port 8080 active"}));
  t.Send(HttpActivityFinished{"long"});
  t.Send(PortActivityFinished{1});
  EXPECT_EQ(Texts(t.state.report()), (std::vector<std::string>{"http /events finished", "port 8080 finished"}));
  EXPECT_TRUE(t.state.report().empty());
}

// Spawns the extender, passes it what it is sent and collects what the
// extender tells it.
struct Parent : actor::Actor {
  Parent(actor::Producer p, base::Chan<actor::Message> told) : producer(std::move(p)), told(told) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>()) {
      child = ctx.SpawnPrefix(actor::Props::FromProducer(producer), "extend");
      return;
    }
    if (m.Is<BlockIdle>() || m.Is<AllowIdle>()) {
      told.TrySend(m);
      return;
    }
    if (m.Is<passivate>()) {  // stands for leaving the active state
      ctx.Stop(child);
      return;
    }
    if (!m.IsSystem()) ctx.Send(child, m);
  }
  actor::Producer producer;
  base::Chan<actor::Message> told;
  actor::Ref child;
};

TEST(ExtenderTest, TheExtensionStartsOnceAtTheFirstRealRequestAndEndsWithTheExtender) {
  auto s = testing::leaseservice::LeaseService::Start();
  ASSERT_TRUE(s) << s.error().Message();
  auto& svc = *s;
  auto clientLog = std::make_shared<logs::RecordingHandler>();
  auto client = lease::NewClient(base::http::Client(), logs::Slog(clientLog), "", "", "", nullptr, nullptr);
  lease::Lease lease{.ID = "lease-9", .LeaseExtensionEndpoint = svc->ExtensionEndpoint("lease-9")};

  actor::System sys;
  auto told = base::MakeChan<actor::Message>(16);
  auto producer = extender(base::Background(), client, lease, 0, logs::Slog());
  actor::Ref parent =
      sys.Spawn(actor::Props::FromProducer([producer, told] { return std::make_unique<Parent>(producer, told); }));

  sys.Send(parent, Request("d", "GET", "/_ping", true));
  sys.Send(parent, HttpActivityFinished{"d"});
  sys.Send(parent, Request("r1", "GET", "/containers/json"));
  sys.Send(parent, Request("r2", "GET", "/images/json"));
  sys.Send(parent, HttpActivityFinished{"r1"});
  sys.Send(parent, HttpActivityFinished{"r2"});
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto m = RecvWithin(told);
    ASSERT_TRUE(m);
    names.emplace_back(m->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"manage::BlockIdle", "manage::AllowIdle"}));

  // One loop: its exchange is held open by the service, so a second loop
  // would show as a second held answer.
  ASSERT_TRUE(svc->WaitHeld(1));
  ASSERT_TRUE(WaitLogged(*clientLog, {"Activities since the last extension"}));
  EXPECT_EQ(svc->Requests("POST", svc->ExtensionPath("lease-9")).size(), 1u);
  EXPECT_EQ(svc->Held(), 1u);

  sys.Send(parent, passivate{});
  // The held exchange ends with the context, then the loop: between two
  // exchanges, or inside one whose answer the client had not read yet.
  EXPECT_TRUE(WaitLogged(*clientLog, {"Cancelling extension of the worker lease",
                                      "Extension of the worker lease cancelled"}));
}

}  // namespace
}  // namespace agent::lease::manage
