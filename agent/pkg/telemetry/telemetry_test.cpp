/*
 * Tests the telemetry code in two halves. The reporter half posts real requests to a local lease
 * service and compares the bodies with golden files, then checks what failed deliveries log. The
 * subscription half replaces the reporter with a recording fake and the clock with a fake one, so
 * that the choice of report and the 60 s spacing can be checked without a network. Since the
 * subscription sends from other tasks, those tests wait for a number of calls before they look at
 * them.
 */
#include "agent/pkg/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/reporting/process_id.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::leaseservice::LeaseService;

// Trailing newlines are dropped so that a golden file may end in one although the body does not.
// The path is relative, so the test must run in the folder that holds testdata.
std::string Golden(const std::string& name) {
  std::ifstream f("testdata/" + name + ".json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The process id differs from run to run, so a fixed word takes its place before the comparison
// with a golden file. The search starts again from the front after each replacement and ends when
// the id no longer occurs.
std::string WithoutProcessID(std::string body) {
  const std::string& id = reporting::ProcessID();
  for (size_t p; (p = body.find(id)) != std::string::npos;) body.replace(p, id.size(), "PROCESS_ID");
  return body;
}

TEST(ISODuration, SecondsToTheMicrosecondWithoutTrailingZeros) {
  // The less obvious cases: 1234567800ns is 1.2345678 s and rounds up to 1.234568, 400ns rounds
  // down to nothing and gives "PT0S", and 90 s stays in seconds instead of becoming a minute and a
  // half.
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {1500ms, "PT1.5S"},           {20250us, "PT0.02025S"},
      {2s, "PT2S"},                 {0s, "PT0S"},
      {3s, "PT3S"},                 {1234567800ns, "PT1.234568S"},
      {400ns, "PT0S"},              {90s, "PT90S"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatISODuration(c.d), c.want) << c.d.count();
}

// Gives each test its own service and log, so request counts and log records start from nothing.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LeaseService::Start();
    // A failed ASSERT returns from SetUp at once, so the result is not dereferenced below when the
    // service did not start.
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
  }
  RemoteReporterPtr Reporter(const std::string& org = "org-1") {
    return NewTelemetryReporter("iid-1", svc->TelemetryURL(), "user-1", org, logs::Slog(log));
  }
  // Reads the newest request without waiting. This works because the reporter sends within the
  // call, unlike the subscription, which hands the sending to a task.
  std::string LastBody() {
    auto got = svc->Requests("POST", "/telemetry");
    return got.empty() ? "" : WithoutProcessID(got.back().body);
  }

  std::unique_ptr<LeaseService> svc;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  // Deliberately not in key order; the map sorts them to eu-1, us-1, us-2, which keeps the order
  // of iteration fixed.
  DatacenterLatencies latencies{{"us-2", 1500ms}, {"eu-1", 23ms}, {"us-1", 20250us}};
};

TEST_F(ReporterTest, EachKindCarriesItsFieldsAsTheGoldenFilesShow) {
  auto r = Reporter();
  // Each kind gets the same full set of arguments, so the golden files show which of them a kind
  // carries and which it drops.
  for (const auto& kind : {kDiscoveryLatency, kCachedLatency, kContinuousLatency, kAllEndpointsFailed}) {
    SCOPED_TRACE(kind);
    r->SendReport(base::Background(), kind, latencies, "eu-1", {"ap-1"}, "lease-1", 3s);
    EXPECT_EQ(LastBody(), Golden(kind));
  }
  r->ReportRuntimeSwitched(base::Background(), "local", "desktop-linux");
  EXPECT_EQ(LastBody(), Golden(kRuntimeSwitched));

  // runtime-switched goes only through ReportRuntimeSwitched.
  size_t before = svc->Requests("POST", "/telemetry").size();
  // The kind is a known one, so the process goes on, but the unchanged request count shows that
  // nothing was sent.
  r->SendReport(base::Background(), kRuntimeSwitched, latencies, "eu-1", {}, "lease-1", 3s);
  EXPECT_EQ(svc->Requests("POST", "/telemetry").size(), before);

  auto got = svc->Requests("POST", "/telemetry");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(got[0].header.Get("X-QXC-Client-Installation-ID"), "iid-1");
  // Deliveries that succeed leave no log record.
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(ReporterTest, EmptyValuesAreLeftOutButTheProcessIDNever) {
  // Organization, latencies, selected zone and ignored list are all empty here, while the lease id
  // and the duration are set and must still appear.
  Reporter("")->SendReport(base::Background(), kCachedLatency, {}, "", {}, "lease-2", 1234567800ns);
  EXPECT_EQ(LastBody(), Golden("no-organization"));
}

TEST_F(ReporterTest, AnAnswerOutsideTwoHundredIsAFailedDeliveryAndNotRetried) {
  // One scripted answer for each of the two calls. Exactly two requests afterwards show that
  // neither failure was tried again.
  svc->Script("POST", "/telemetry", {{.status = 500}, {.status = 503}});
  auto r = Reporter();
  r->SendReport(base::Background(), kContinuousLatency, latencies, "eu-1", {}, "lease-1", 0s);
  r->SendReport(base::Background(), kAllEndpointsFailed, latencies, "", {"eu-1"}, "", 2s);
  EXPECT_EQ(svc->Requests("POST", "/telemetry").size(), 2u);
  auto recs = log->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "Latency submission");
  EXPECT_EQ(recs[0].level, logs::Level::Trace);
  EXPECT_EQ(logs::Find(recs[0], "status")->int64(), 500);
  // The log holds the number of latencies, 3, and not the map itself. The continuous report was
  // sent with 0 s and logs no acquisition, while the failure report below logs its 2 s.
  EXPECT_EQ(logs::Find(recs[0], "latencies")->uint64(), 3u);
  EXPECT_FALSE(logs::Find(recs[0], "acquisition"));
  EXPECT_EQ(recs[1].message, "Client failed to obtain the worker lease");
  EXPECT_EQ(recs[1].level, logs::Level::Debug);
  EXPECT_EQ(logs::Find(recs[1], "status")->int64(), 503);
  EXPECT_EQ(logs::Find(recs[1], "acquisition")->duration(), 2s);
}

TEST_F(ReporterTest, AnUnreachableEndpointIsLoggedWithStatusZero) {
  auto r = NewTelemetryReporter("iid-1", "http://127.0.0.1:1/telemetry", "user-1", "org-1", logs::Slog(log));
  r->ReportRuntimeSwitched(base::Background(), "qxc", "");
  auto recs = log->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "Runtime switch submission");
  // No HTTP answer came, so there is no status to log and 0 stands in its place; the reason is in
  // "err".
  EXPECT_EQ(logs::Find(recs[0], "status")->int64(), 0);
  EXPECT_NE(logs::Find(recs[0], "err")->Text().find("cannot report latency: "), std::string::npos);
}

TEST_F(ReporterTest, AnUnknownKindEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started copy of the test program instead
  // of a bare fork, which matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto r = Reporter();
  EXPECT_DEATH(r->SendReport(base::Background(), "bogus", {}, "", {}, "", 0s),
               "unexpected telemetry.ReportKind: \"bogus\"");
}

// Records the calls of the subscription.
class FakeReporter : public RemoteReporter {
 public:
  struct Call {
    ReportKind kind;
    DatacenterLatencies latencies;
    std::string selected;
    std::vector<std::string> ignored;
    std::string lease;
    base::Duration acquisition{};
    std::string type, name;
  };
  // Recorded under the runtime kind with the latency fields empty, so both methods feed one list
  // and WaitFor counts them together.
  void ReportRuntimeSwitched(const base::Context&, const std::string& type, const std::string& name) override {
    Add(Call{kRuntimeSwitched, {}, "", {}, "", {}, type, name});
  }
  void SendReport(const base::Context&, const ReportKind& kind, const DatacenterLatencies& l, const std::string& s,
                  const std::vector<std::string>& i, const std::string& lease, base::Duration a) override {
    Add(Call{kind, l, s, i, lease, a, "", ""});
  }
  // Returns as soon as n calls are there and gives false after 20 s. More than n calls also
  // satisfy it, so a test that needs an exact number checks the size as well.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return calls_.size() >= n; });
  }
  // Hands out a copy, so a test can sort and read it without the lock while tasks may still be
  // adding calls.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class SubscriptionTest : public ::testing::Test {
 protected:
  // The slot's ignored zone "ap-1" and lease "lease-1" differ from those in the actions, so a test
  // can tell whether a report took its values from the slot or from the action.
  broker::EngineStatePtr Cloud(base::Time updated, base::Duration slot_latency) {
    auto s = std::make_shared<broker::CloudState>(base::Background());
    s->Latencies.Updated = updated;
    s->Latencies.Latest = {{"eu-1", 23ms}};
    auto info = broker::NewConnectionInfo(0);
    info.Active = true;
    info.DC.ID = "eu-1";
    info.DC.Latency = slot_latency;
    info.DC.IgnoredDCs = {"ap-1"};
    info.Lease.ID = "lease-1";
    s->Info[0] = info;
    return s;
  }
  void Call(const keeper::Action& a, const broker::EngineStatePtr& next) { sub(a, nullptr, next); }

  base::FakeClock clock;
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  // Must stay below clock and reporter: members are initialized in the order of declaration, and
  // this one uses both. The last report time starts as the clock's current time.
  keeper::Subscription<broker::EngineState> sub = Subscription(reporter, clock.Now(), clock);
};

TEST_F(SubscriptionTest, AnObtainedLeaseReportsDiscoveryOrCachedLatency) {
  broker::ObtainedLeaseAction got{.Idx = 0, .DatacenterID = "eu-1", .LeaseID = "lease-7", .IgnoredDCs = {"us-1"},
                                  .AcquisitionDuration = 4s};
  Call(keeper::Action(got), Cloud(clock.Now(), 23ms));
  ASSERT_TRUE(reporter->WaitFor(1));
  // The same action with a slot latency of 0 must now give a cached report, with the zone from the
  // slot and without the action's "us-1".
  Call(keeper::Action(got), Cloud(clock.Now(), 0ms));
  ASSERT_TRUE(reporter->WaitFor(2));
  auto calls = reporter->Calls();
  // In descending order "discovery-latency" comes before "cached-latency", so the checks below do
  // not depend on the order of arrival.
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.kind > b.kind; });
  EXPECT_EQ(calls[0].kind, kDiscoveryLatency);
  EXPECT_EQ(calls[0].ignored, std::vector<std::string>{"us-1"});
  EXPECT_EQ(calls[0].lease, "lease-7");
  EXPECT_EQ(calls[0].acquisition, 4s);
  EXPECT_EQ(calls[0].latencies, (DatacenterLatencies{{"eu-1", 23ms}}));
  EXPECT_EQ(calls[1].kind, kCachedLatency);
  EXPECT_EQ(calls[1].selected, "eu-1");
  EXPECT_TRUE(calls[1].ignored.empty());
}

TEST_F(SubscriptionTest, ConnectionReportsAreSpacedBySixtySeconds) {
  const base::Time t0 = clock.Now();
  broker::ConnectionReportAction report{.Idx = 0, .Latency = 30ms};
  Call(keeper::Action(report), Cloud(t0 + 30s, 23ms));   // too soon after the start
  Call(keeper::Action(report), Cloud(t0 - 50s, 23ms));   // either direction
  // The callback stores the clock's time and not the state's update time, so the clock has to move
  // too. Otherwise the last report would stay at t0, and the update at t0+100s would be 100 s away
  // instead of 39 s.
  clock.Advance(61s);
  Call(keeper::Action(report), Cloud(t0 + 61s, 23ms));   // reported; the last report is now t0+61s
  ASSERT_TRUE(reporter->WaitFor(1));
  Call(keeper::Action(report), Cloud(t0 + 100s, 23ms));  // 39 s after it
  // A failure report ignores the spacing. It also gives the test a second call to wait for, after
  // which the count of two shows that the refused reports did not arrive.
  Call(keeper::Action(broker::AllEndpointsFailedAction{.Idx = 0, .IgnoredDCs = {"eu-1"}, .FailureDuration = 9s}),
       Cloud(t0, 0ms));
  ASSERT_TRUE(reporter->WaitFor(2));
  auto calls = reporter->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.kind > b.kind; });
  EXPECT_EQ(calls[0].kind, kContinuousLatency);
  EXPECT_EQ(calls[0].selected, "eu-1");
  EXPECT_EQ(calls[0].ignored, std::vector<std::string>{"ap-1"});
  EXPECT_EQ(calls[0].lease, "lease-1");
  EXPECT_EQ(calls[1].kind, kAllEndpointsFailed);
  EXPECT_EQ(calls[1].ignored, std::vector<std::string>{"eu-1"});
  EXPECT_EQ(calls[1].acquisition, 9s);
  EXPECT_TRUE(calls[1].lease.empty());
}

TEST_F(SubscriptionTest, RuntimeSwitchesAreReportedWhateverTheState) {
  auto local = std::make_shared<broker::LocalState>(base::Background(), broker::Quota{},
                                                    broker::LocalRuntime{"desktop-linux", "unix:///x.sock"});
  // Three calls that must report nothing: the initial action, an empty action with no state, and a
  // connection report while the state is not a cloud state. Only the runtime change after them
  // counts.
  Call(keeper::InitAction(), local);
  Call(keeper::Action(), nullptr);
  Call(keeper::Action(broker::ConnectionReportAction{.Idx = 0}), local);
  Call(keeper::Action(broker::RuntimeChangedAction{broker::kRuntimeLocal, {"desktop-linux", "unix:///x.sock"}}), local);
  ASSERT_TRUE(reporter->WaitFor(1));
  auto calls = reporter->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, "local");
  EXPECT_EQ(calls[0].name, "desktop-linux");
}

}  // namespace
}  // namespace agent::telemetry
