/*
 * Checks the parser on fixed texts, then polling, submission and the memory subscription against
 * an SSH worker and a lease service started by the tests. Polls run on other tasks, so their
 * outcome is seen through a recorder's channels or the requests the service has received, with
 * time limits on the waits for them. The live tests poll every 100 ms to stay short.
 */
#include "agent/pkg/usage/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/usage/subscriptions.h"
#include "base/task.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/sshworker/worker.h"

namespace agent::usage {
namespace {

using namespace std::chrono_literals;

TEST(ParseMemInfo, FiguresMissingLinesAndBadLines) {
  // The expected figures are in kB, as parsed, and are compared only where ok is true.
  struct Case {
    std::string name, text;
    bool ok;
    uint64_t total, available;
  } cases[] = {
      {"both", "MemTotal:       16318748 kB\nMemFree: 1 kB\nMemAvailable:    9000000 kB\n", true, 16318748, 9000000},
      {"no available", "MemTotal: 42 kB\n", true, 42, 0},
      {"empty", "", true, 0, 0},
      {"no number", "MemTotal: lots kB\n", false, 0, 0},
      {"other unit", "MemAvailable: 12 MB\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMemInfo(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    // A failed result holds no figures to compare.
    if (!c.ok) continue;
    EXPECT_EQ(got->memTotalKB, c.total);
    EXPECT_EQ(got->memAvailableKB, c.available);
  }
}

// Passes each poll's outcome from the polling task to the test. TrySend does not wait for room, so
// a test that stops receiving cannot hold Monitor up and keep it from seeing its context end.
class Recorder : public SysInfoReporter {
 public:
  void Err(const base::Error& err) override { errs.TrySend(err.Message()); }
  void Submit(const SysInfo& info) override { infos.TrySend(info); }
  base::Chan<std::string> errs = base::MakeChan<std::string>(16);
  base::Chan<SysInfo> infos = base::MakeChan<SysInfo>(16);
};

// This machine's own total, by the same parser and scaling as the polled one. A file that cannot
// be read gives empty text, which parses to 0.
uint64_t LocalMemTotalBytes() {
  std::ifstream f("/proc/meminfo");
  std::stringstream ss;
  ss << f.rdbuf();
  auto m = parseMemInfo(ss.str());
  return m ? m->memTotalKB * 1024 : 0;
}

class TestLease : public rvsdk::connection::Lease {
 public:
  explicit TestLease(std::string url) : url_(std::move(url)) {}
  std::vector<base::url::URL> Endpoints() const override { return {*base::url::Parse(url_)}; }
  std::string ID() const override { return id_; }

 private:
  std::string url_;
  // The object's address keeps the ids of leases alive at the same time apart.
  std::string id_ = "usage-" + std::to_string(reinterpret_cast<uintptr_t>(this));
};

// An SSH client of the worker at addr, with time-outs for a loaded machine.
auto DialWorker(const base::Context& ctx, const std::string& addr, const auto& key) {
  return tunnel::NewSSHClient(ctx, TestLease("tcp://" + addr),
                              {tunnel::WithAuth(key), [](tunnel::sshClientOptions& o) {
                                 o.kitOptions.push_back([](rvsdk::connection::connectionConfig& c) {
                                   c.endpointTimeout = 60s;
                                   c.keepAliveTimeout = 30s;
                                 });
                               }});
}

TEST(Monitor, ReportsTheWorkersMeminfoInBytesToTheIngestion) {
  // The worker is started with the public half as its authorized key, and the dial below logs in
  // with the private half.
  auto kp = tunnel::NewKeyPair();
  ASSERT_TRUE(kp.ok());
  auto w = ::testing::sshworker::SSHWorker::Start({.authorized_key = kp->PublicKey.AuthorizedKey()});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto svc = ::testing::leaseservice::LeaseService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  ::testing::leaseservice::RecordingKeeper rk;
  auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", (*svc)->UsageURL(), nullptr, rk.keeper);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ssh = DialWorker(ctx, (*w)->Address(), kp->PrivateKey);
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();

  // The figures as read over SSH: the worker is this machine.
  auto rec = std::make_shared<Recorder>();
  // A context of its own lets the monitor stop while the SSH connection, dialed under ctx, stays
  // up for the getInfo call further down.
  auto [mctx, stopMonitor] = base::WithCancel(ctx);
  auto polling = base::Go([mctx = mctx, ssh = *ssh, rec] { Monitor(mctx, ssh, rec, 100ms); });
  // The first round sees the poll made at once, the second one that followed a tick.
  for (int i = 0; i < 2; ++i) {
    std::optional<SysInfo> got;
    // If the 20 s timer wins, got stays empty and the assertion below fails instead of the test
    // hanging.
    base::Select(base::OnRecv(rec->infos, [&](std::optional<SysInfo> v) { got = v; }),
                 base::OnRecv(base::RealClock().After(20s)));
    ASSERT_TRUE(got) << "no poll";
    EXPECT_EQ(got->Memory.Total, LocalMemTotalBytes());
    // Available memory changes between two reads, so it is only checked to be above zero; the
    // total can be compared exactly.
    EXPECT_GT(got->Memory.Available, 0u);
    EXPECT_EQ(got->Memory.Total % 1024, 0u);
  }
  stopMonitor();
  // Waiting here makes sure the monitor's task has finished before the reporter is tried on its
  // own.
  polling.Wait();

  // The reporter's submission reaches the stand-in ingestion.
  auto logs = std::make_shared<logs::RecordingHandler>();
  auto reporter = NewUsageReporter("lease-7", logs::Slog(logs), client);
  // One direct poll gives a known figure, so the body received can be searched for exactly that
  // total.
  auto info = getInfo(base::Background(), *ssh);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  reporter->Submit(*info);
  ASSERT_TRUE((*svc)->WaitRequests("POST", "/ingest/usage", 1));
  auto body = (*svc)->Requests("POST", "/ingest/usage")[0].body;
  EXPECT_NE(body.find("\"total\":" + std::to_string(info->Memory.Total)), std::string::npos) << body;
  EXPECT_NE(body.find("lease-7"), std::string::npos) << body;
  cancel();
}

// The command sleeps for 600 s and the test allows 10 s after the stop, so the poll has to be
// ended by its context, not by the command finishing.
TEST(Monitor, APollWhoseCommandNeverAnswersEndsWithTheContext) {
  auto kp = tunnel::NewKeyPair();
  ASSERT_TRUE(kp.ok());
  // Whatever is asked, the worker runs a command that prints nothing and
  // never ends.
  auto w = ::testing::sshworker::SSHWorker::Start(
      {.authorized_key = kp->PublicKey.AuthorizedKey(), .config = "ForceCommand sleep 600\n"});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ssh = DialWorker(ctx, (*w)->Address(), kp->PrivateKey);
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
  auto rec = std::make_shared<Recorder>();
  auto [mctx, stopMonitor] = base::WithCancel(ctx);
  // Carries no value: closing it makes the receive below ready, which tells that Monitor has
  // returned.
  auto ended = base::MakeChan<base::Unit>();
  base::Go([mctx = mctx, ssh = *ssh, rec, ended] {
    Monitor(mctx, ssh, rec, 100ms);
    ended.Close().Ignore();
  });
  std::this_thread::sleep_for(500ms);  // the first poll waits for the command
  stopMonitor();
  // Select gives the index of the case that ran: 0 is the monitor's end, 1 the 10 s timer.
  EXPECT_EQ(0, base::Select(base::OnRecv(ended), base::OnRecv(base::RealClock().After(10s))))
      << "the poll outlived its context";
  cancel();
  (void)(*ssh)->Close();
  (void)ended.Recv();
}

}  // namespace
}  // namespace agent::usage

// The subscriptions as the keeper calls them: one piece of work per engine
// start, ended by its stop.

namespace agent::usage {
namespace {

// An engine reached without a tunnel (a local one).
class plainDialer : public tunnel::VelkorDialer {
 public:
  base::Result<base::net::StreamPtr> DialVelkor(const base::Context&) override { return base::New("no engine"); }
};

// Follows one lease through start, start, stop, stop. Reports must go on after the first stop and
// cease after the second, which shows that stops are paired with starts and not applied to the
// lease id as a whole.
TEST(SystemUsageSubscription, ReportsPerTunnelledStartAndALateStopLeavesTheNewerStartReporting) {
  auto kp = tunnel::NewKeyPair();
  ASSERT_TRUE(kp.ok());
  auto w = ::testing::sshworker::SSHWorker::Start({.authorized_key = kp->PublicKey.AuthorizedKey()});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto svc = ::testing::leaseservice::LeaseService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  ::testing::leaseservice::RecordingKeeper rk;
  auto client = lease::NewClient(base::http::Client(), logs::Slog(), "", "", (*svc)->UsageURL(), nullptr, rk.keeper);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ssh = DialWorker(ctx, (*w)->Address(), kp->PrivateKey);
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
  auto rec = std::make_shared<logs::RecordingHandler>();
  auto sub = SystemUsageSubscription(ctx, logs::Slog(rec), client, 100ms);
  // Counts the usage requests of all leases together since the service started.
  auto reports = [&] { return (*svc)->Requests("POST", "/ingest/usage").size(); };
  // Whether reports still come: a few more within some polls.
  auto reporting = [&] {
    // Asks for three more than the count so far: with 4 received it waits for 7. A single
    // submission still under way from a monitor just stopped is thus not enough to pass.
    size_t before = reports();
    return (*svc)->WaitRequests("POST", "/ingest/usage", before + 3, 10s);
  };
  // Both starts below share this one tunnel, so their monitors poll over the same SSH connection.
  auto tun = std::make_shared<tunnel::sshTunnel>(*ssh);
  using lease::manage::EngineStartedAction;
  using lease::manage::EngineStoppingAction;

  // A local engine: nothing to poll.
  sub(keeper::Action(EngineStartedAction{.LeaseID = "l-local", .Dialer = std::make_shared<plainDialer>()}), nullptr,
      nullptr);
  // Read straight after the call, so the skip has to be logged before the subscription returns.
  auto messages = rec->Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "The engine isn't tunneled (likely local), skipping the usage reporting"),
            messages.end());

  // The same lease started again before the first start's stop is seen.
  sub(keeper::Action(EngineStartedAction{.LeaseID = "w-1", .Dialer = tun}), nullptr, nullptr);
  // The first monitor must be seen working before the second start, or the overlap of the two
  // would not be tested.
  ASSERT_TRUE(reporting());
  sub(keeper::Action(EngineStartedAction{.LeaseID = "w-1", .Dialer = tun}), nullptr, nullptr);
  // Two starts and one stop leave one piece of work, which has to be the newer.
  sub(keeper::Action(EngineStoppingAction{.LeaseID = "w-1"}), nullptr, nullptr);
  EXPECT_TRUE(reporting()) << "the earlier start's stop ended the newer monitor";
  sub(keeper::Action(EngineStoppingAction{.LeaseID = "w-1"}), nullptr, nullptr);
  std::this_thread::sleep_for(500ms);  // a poll under way may still submit
  // Taken after the pause, so that a last submission from the ended monitor is already counted.
  size_t last = reports();
  // Ten intervals of 100 ms: a monitor still running would have time to raise the count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reports(), last) << "still reporting after the last stop";
  // Checked at the end, so it covers any report for the local engine made during the whole test.
  for (const auto& r : (*svc)->Requests("POST", "/ingest/usage")) EXPECT_EQ(r.body.find("l-local"), std::string::npos);
  cancel();
}

}  // namespace
}  // namespace agent::usage
