// The embedded runtime through the whole agent, on the QEMU engine guest:
// the idle answers, a boot that fails on an unreadable image, a boot with
// held calls, the switch away stopping the VM; the guest powering itself
// off and the next call booting again. Boots are slow under emulation, so
// each test boots once and walks through several cases.
#include "agent/pkg/lease/manage/embedded.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/pkg/agent/agent.h"
#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/task.h"
#include "testing/support/eventually.h"
#include "testing/cloud/agent_peers.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"
#include "vmbinding/backend.h"

namespace vz::fw {
std::shared_ptr<Hypervisor> NewQEMUHypervisor();
}

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

// Generous: the guest boots under emulation on a loaded machine.
constexpr auto kBootLimit = std::chrono::minutes(5);

struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
};

bool Eventually(const std::function<bool()>& cond, base::Duration limit) {
  return ::testing::support::Eventually(cond, limit);
}

// The keeper's actions of the embedded runtime, by name, in order.
class Seen {
 public:
  keeper::Subscription<broker::EngineState> Subscription() {
    return [this](const keeper::Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr&) {
      std::string name;
      if (a.As<broker::EmbeddedRuntimeStoppedAction>()) name = "Stopped";
      else if (a.As<broker::EmbeddedRuntimeStartingAction>()) name = "Starting";
      else if (a.As<broker::EmbeddedRuntimeStartedAction>()) name = "Started";
      else if (a.As<broker::EmbeddedRuntimeFailedAction>()) name = "Failed";
      else if (auto* s = a.As<EngineStartedAction>(); s && s->LeaseID.rfind("l-embedded-", 0) == 0)
        name = "EngineStarted";
      else if (auto* s = a.As<EngineStoppingAction>(); s && s->LeaseID.rfind("l-embedded-", 0) == 0)
        name = "EngineStopping";
      if (name.empty()) return;
      std::lock_guard lk(mu_);
      names_.push_back(name);
    };
  }
  std::vector<std::string> Names() const {
    std::lock_guard lk(mu_);
    return names_;
  }
  bool Has(const std::vector<std::string>& want) const { return Names() == want; }

 private:
  mutable std::mutex mu_;  // guards names_
  std::vector<std::string> names_;
};

class EmbeddedThroughTheAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    vz::fw::SetHypervisor(vz::fw::NewQEMUHypervisor());
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    auto c = config::NewWithOpts({config::WithFolders(dir.Path("home"), dir.Path("config"))});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cfg = *c;
    cfg->Override(peers->Overrides());
    store = state::NewStore({state::WithEphemeralStorage()});
    auto k = tunnel::NewKeyPair();
    ASSERT_TRUE(k.ok());
    keys = *k;
    vm::setFoldersForTest(dir.Path("vmstate"), dir.Path("vmconfig/run"));
    ASSERT_FALSE(base::fs::MkdirAll(dir.Path("logs"), 0755));
  }

  void TearDown() override {
    if (agent) {
      agent->Stop();
      base::Select(base::OnRecv(result), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    }
  }

  void StartAgent(const vm::VMConfig& vmConfig) {
    agent = agent::New({agent::WithConfig(cfg), agent::WithStore(store),
                        agent::WithTokenSource(peers->Source(peers->ServiceToken("rt-1", "svc|1"))),
                        agent::WithKeys(keys), agent::WithLogger(logs::Slog(rec)),
                        agent::WithAddress("tcp://localhost:0"), agent::WithStateDir(dir.Path("state")),
                        agent::WithManagerOptions({WithRuntime("embedded", EmbeddedRuntime(vmConfig)),
                                                   WithHandlerTimeout(kBootLimit)}),
                        agent::WithSubscriptions({seen.Subscription()})});
    auto a = agent->Start();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    base_ = "http://" + a->substr(6);
    base::Go([a = agent, r = result] {
      auto v = a->Done().Recv();
      r.Send(v ? *v : base::New("done closed without a value")).Ignore();
    });
    bool ready = false;
    base::Select(base::OnRecv(agent->Ready(), [&](std::optional<base::Unit>) { ready = true; }),
                 base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    ASSERT_TRUE(ready);
  }

  Answer Call(const std::string& method, const std::string& target, bool internal = false) {
    auto req = base::http::NewRequest(base::Background(), method, base_ + target, nullptr);
    EXPECT_TRUE(req.ok());
    if (!req.ok()) return {};
    if (internal) (*req)->header.Set(lease::kInternalCallHeader, "true");
    auto resp = client.Do(*req);
    if (!resp.ok()) return {.status = -1, .body = resp.error().Message()};
    Answer a{.status = (*resp)->status, .header = (*resp)->header};
    auto all = base::ReadAll(*(*resp)->body);
    if (all.ok()) a.body = *all;
    (*resp)->body->Close().Ignore();
    return a;
  }

  // Calls on tasks of their own, a little apart, all during one boot.
  std::vector<Answer> CallsDuringTheBoot(const std::vector<std::pair<std::string, bool>>& calls) {
    auto answers = std::make_shared<std::vector<Answer>>(calls.size());
    std::vector<base::Chan<base::Unit>> done;
    for (size_t i = 0; i < calls.size(); ++i) {
      auto d = base::MakeChan<base::Unit>();
      done.push_back(d);
      base::Go([this, answers, i, d, c = calls[i]] {
        (*answers)[i] = Call("GET", c.first, c.second);
        d.Close().Ignore();
      });
      std::this_thread::sleep_for(200ms);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBootLimit + 30s);
    for (auto& d : done) base::Select(base::OnRecv(d), base::OnDone(ctx));
    cancel();
    return *answers;
  }

  std::string console() {
    auto c = base::fs::ReadFile(dir.Path("logs") + "/embedded-runtime.log");
    return c ? *c : std::string("(no console log)");
  }

  ::testing::support::TempDir dir{"embedded_test"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<state::Store> store;
  tunnel::KeyPair keys;
  std::shared_ptr<logs::RecordingHandler> rec = std::make_shared<logs::RecordingHandler>();
  std::shared_ptr<agent::Agent> agent;
  base::Chan<base::Error> result = base::MakeChan<base::Error>(1);
  std::string base_;
  Seen seen;
  base::http::Client client{std::make_shared<base::http::Transport>(base::http::TransportOptions{})};
};

TEST_F(EmbeddedThroughTheAgent, IdleAnswersAFailedBootABootWithHeldCallsAndTheSwitchAway) {
  auto iso = ::testing::vmguest::BuildEngineImage(dir.Path("guest"));
  ASSERT_TRUE(iso) << iso.error().Message();
  // Out of place at first: the first boot cannot read its image.
  std::string away = *iso + ".away";
  ASSERT_EQ(::rename(iso->c_str(), away.c_str()), 0);
  StartAgent({.WithGVisorNetwork = true, .LogsDir = dir.Path("logs"), .ImageURI = "file://" + *iso});
  std::string id = EmbeddedLeaseID(store->InstallationID());

  // Idle: the agent's own calls get fixed answers and start nothing.
  agent->SwitchTo("embedded", "", "");
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/_ping", true).header.Get("Api-Version") == "1.42"; }, 20s));
  auto list = Call("GET", "/containers/json", true);
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.body, "Embedded runtime VM is not started\n");
  // The keeper hands actions to subscribers on its own task: they may come
  // after the answers.
  EXPECT_TRUE(Eventually([&] { return seen.Has({"Stopped"}); }, 10s)) << fmt::format("{}", fmt::join(seen.Names(), " "));

  // A failed boot answers the calls it held and leaves the actor idle.
  // (A plain /_ping is a real call; an image that is missing fails at
  // once, so the second call may find the actor idle again and try anew.)
  auto failed = CallsDuringTheBoot({{"/_ping", false}, {"/_ping", false}});
  for (auto& a : failed) {
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body.rfind("Failed to get a worker: ", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("engine.iso: no such file or directory"), std::string::npos) << a.body;
  }
  EXPECT_TRUE(Eventually(
      [&] {
        auto n = seen.Names();
        return (n.size() == 3 || n.size() == 5) && n.back() == "Failed";
      },
      10s))
      << fmt::format("{}", fmt::join(seen.Names(), " "));
  // Every action was handed to the keeper before its call was answered, so
  // a late one is at most a dispatch away.
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> want = seen.Names();
  ASSERT_TRUE(want.size() == 3 || want.size() == 5);
  for (size_t i = 1; i < want.size(); i += 2) {
    EXPECT_EQ(want[i], "Starting");
    EXPECT_EQ(want[i + 1], "Failed");
  }
  EXPECT_EQ(Call("GET", "/containers/json", true).status, 503);
  auto then = [&](std::vector<std::string> more) {
    want.insert(want.end(), more.begin(), more.end());
    return want;
  };

  // The next call tries again: three real calls and an internal one held
  // during the boot, all answered by the guest's engine.
  ASSERT_EQ(::rename(away.c_str(), iso->c_str()), 0);
  auto served =
      CallsDuringTheBoot({{"/_ping", false}, {"/_ping", false}, {"/_ping", false}, {"/containers/json", true}});
  ASSERT_EQ(served.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(served[i].status, 200) << served[i].body << "\nconsole:\n" << console();
    EXPECT_EQ(served[i].body, "OK");
  }
  EXPECT_EQ(served[3].status, 404);  // the guest's engine, not the idle 503
  for (auto& a : served) EXPECT_EQ(a.header.Get(velkor::kLeaseIDHeader), id);
  then({"Starting", "Started", "EngineStarted"});
  EXPECT_TRUE(Eventually([&] { return seen.Names() == want; }, 10s)) << fmt::format("{}", fmt::join(seen.Names(), " "));

  // A switch away stops the VM within the actor's 20 s.
  auto machine = vm::lastStartedVM();
  ASSERT_TRUE(machine);
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), kEmbeddedStopTimeout + 5s);
  auto down = machine->WaitForState(wctx, {vm::State::Stopped, vm::State::Error});
  auto before = std::chrono::steady_clock::now();
  agent->SwitchTo("qxc", "", "");
  down.Recv();
  EXPECT_FALSE(wctx.Err()) << "the VM did not stop in time";
  EXPECT_LE(std::chrono::steady_clock::now() - before, kEmbeddedStopTimeout + 1s);
  wcancel();
  then({"EngineStopping"});
  EXPECT_TRUE(Eventually([&] { return seen.Names() == want; }, 10s)) << fmt::format("{}", fmt::join(seen.Names(), " "));
}

TEST_F(EmbeddedThroughTheAgent, AGuestThatPowersOffLeavesTheActorIdleAndTheNextCallBootsAgain) {
  auto iso = ::testing::vmguest::BuildEngineImage(dir.Path("guest"));
  ASSERT_TRUE(iso) << iso.error().Message();
  StartAgent({.WithGVisorNetwork = true, .LogsDir = dir.Path("logs"), .ImageURI = "file://" + *iso});
  agent->SwitchTo("embedded", "", "");
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/_ping", true).header.Get("Api-Version") == "1.42"; }, 20s));

  auto first = Call("GET", "/_ping");
  EXPECT_EQ(first.status, 200) << first.body << "\nconsole:\n" << console();
  auto machine = vm::lastStartedVM();
  ASSERT_TRUE(machine);

  // The guest powers itself off: back to idle, reported in order.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto s = machine->SSHClient()->Exec(ctx, "poweroff");
    ASSERT_TRUE(s) << s.error().Message();
    (void)(*s)->Wait(ctx);
    cancel();
  }
  std::vector<std::string> want{"Stopped", "Starting", "Started", "EngineStarted", "EngineStopping", "Stopped"};
  ASSERT_TRUE(Eventually([&] { return seen.Names().size() >= want.size(); }, 60s)) << console();
  EXPECT_EQ(seen.Names(), want);
  EXPECT_EQ(Call("GET", "/containers/json", true).status, 503);

  // The next real call boots a new VM; a switch away during that boot
  // ends the boot, and the held call is asked of the runtime switched to
  // (the cloud, which has no zone here).
  auto answer = base::MakeChan<Answer>(1);
  base::Go([this, answer] { answer.Send(Call("GET", "/_ping")).Ignore(); });
  ASSERT_TRUE(Eventually([&] { return seen.Names().size() > want.size(); }, 20s));
  EXPECT_EQ(seen.Names().back(), "Starting");
  agent->SwitchTo("qxc", "", "");
  std::optional<Answer> held;
  base::Select(base::OnRecv(answer, [&](std::optional<Answer> a) { held = a; }),
               base::OnDone(base::WithTimeout(base::Background(), 30s).first));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 500);
  EXPECT_EQ(held->body, "Failed to get a worker: failed to pick a zone: no zones available\n");
  // The boot was ended, not failed, and no VM came up after it.
  auto cancelled = [&] {
    auto m = rec->Messages();
    return std::find(m.begin(), m.end(), "Embedded runtime start cancelled") != m.end();
  };
  EXPECT_TRUE(Eventually(cancelled, 30s));
  EXPECT_EQ(vm::lastStartedVM().get(), machine.get());
  EXPECT_EQ(seen.Names().back(), "Starting");
}

// A call that reaches the idle runtime just before the user switches away
// may begin a boot, which the switch ends; no QEMU process starts once the
// switch has been made. QEMU is found on PATH: a wrapper there records when
// each was forked (its process's start, which the kernel keeps in clock
// ticks since the boot; the wrapper's own start and the exec come later,
// much later on a loaded machine). The switch comes 0-90 ms after the boot
// began, across the boot's preparation.
TEST_F(EmbeddedThroughTheAgent, ACallJustBeforeASwitchAwayStartsNoQEMUAfterTheSwitch) {
  auto iso = ::testing::vmguest::BuildEngineImage(dir.Path("guest"));
  ASSERT_TRUE(iso) << iso.error().Message();
  const std::string starts = dir.Path("qemu-starts");
  ASSERT_FALSE(base::fs::MkdirAll(dir.Path("bin"), 0755));
  ASSERT_FALSE(base::fs::WriteFileAtomic(dir.Path("bin/qemu-system-x86_64"),
                                         "#!/bin/bash\nread -r l < /proc/$$/stat; set -- ${l##*) }; echo \"${20}\" >> '" +
                                             starts + "'\nexec /usr/bin/qemu-system-x86_64 \"$@\"\n",
                                         0755));
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.Path("bin") + ":" + path).c_str(), 1);
  struct restorePath {
    std::string p;
    ~restorePath() { ::setenv("PATH", p.c_str(), 1); }
  } restore{path};
  StartAgent({.WithGVisorNetwork = true, .LogsDir = dir.Path("logs"), .ImageURI = "file://" + *iso});
  // The clock of the processes' start times.
  auto nowNs = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  const int64_t tick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  // Each round's span of use: from the boot's begin to the switch away.
  std::vector<std::pair<int64_t, int64_t>> used;
  for (int i = 0; i < 60; i++) {
    agent->SwitchTo("embedded", "", "");
    Answer idle;
    ASSERT_TRUE(Eventually(
        [&] {
          idle = Call("GET", "/_ping", true);
          return idle.header.Get("Api-Version") == "1.42";
        },
        60s))
        << "round " << i << ": " << idle.status << " " << idle.body;
    const size_t before = seen.Names().size();
    const int64_t from = nowNs();
    auto answer = base::MakeChan<Answer>(1);
    base::Go([this, answer] { answer.Send(Call("GET", "/_ping")).Ignore(); });
    // Until the call has begun a boot, then a little more each round.
    ASSERT_TRUE(Eventually(
        [&] {
          auto n = seen.Names();
          return n.size() > before && n.back() == "Starting";
        },
        20s));
    std::this_thread::sleep_for(std::chrono::microseconds(i * 1500));
    // A local engine that is not there: its answers fail, the agent goes on.
    agent->SwitchTo("local", "gone", "unix://" + dir.Path("no-engine.sock"));
    used.emplace_back(from, nowNs());
    std::optional<Answer> held;
    base::Select(base::OnRecv(answer, [&](std::optional<Answer> a) { held = a; }),
                 base::OnDone(base::WithTimeout(base::Background(), 60s).first));
    ASSERT_TRUE(held);
  }
  // Every boot has ended: all QEMU starts are in the file.
  EXPECT_TRUE(WaitForEmbeddedVMDown(base::WithTimeout(base::Background(), 120s).first));
  // A start outside every span came once the user had left. A start time
  // is cut down to its tick: it may read up to a tick before the fork,
  // never after it.
  int inUse = 0, late = 0;
  std::string lines = base::fs::ReadFile(starts).value_or("");
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    const int64_t t = std::stoll(lines.substr(at, end - at)) * tick;
    at = end + 1;
    // The round it came in: the last one begun before it.
    std::optional<std::pair<int64_t, int64_t>> round;
    for (auto span : used)
      if (span.first - tick <= t) round = span;
    const bool within = round && t <= round->second;
    if (round)
      std::printf("embedded: QEMU forked %.1f ms after the call, %+.1f ms from the switch (to a tick)\n",
                  (t - round->first) / 1e6, (t - round->second) / 1e6);
    (within ? inUse : late)++;
  }
  std::printf("embedded: %zu boots ended by a switch; QEMU started %d times before the switch, %d after it\n",
              used.size(), inUse, late);
  EXPECT_EQ(late, 0) << "QEMU started for a runtime the user had left";
}

}  // namespace
}  // namespace agent::lease::manage
