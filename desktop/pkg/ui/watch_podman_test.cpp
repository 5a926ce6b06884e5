// The container watch and the containers section through a real agent run
// whose local runtime is podman's engine service: the product's containers
// come and go in the menu as the engine's events tell, the section's
// Terminate and Terminate all remove them there, and its freeze holds a
// stop until it is unchecked.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/task.h"
#include "desktop/pkg/ui/containers.h"
#include "engine/api/types/container/options.h"
#include "desktop/pkg/ui/watch.h"
#include "desktop/pkg/ui/watch_test.h"
#include "testing/e2e/podman.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// Far under the list's three minutes: only an event brings a change so
// soon, on a machine however busy (the time a change takes here is printed).
constexpr auto kByEvent = std::chrono::seconds(10);

class PodmanWatch : public RunningAgent {
 protected:
  void SetUp() override {
    RunningAgent::SetUp();
    auto e = ::testing::e2e::Podman::Start(dir.path());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    podman = std::move(*e);
  }
  void TearDown() override {
    RunningAgent::TearDown();
    podman.reset();
  }
  // A detached container of the test image; its full id.
  std::string Run(const std::vector<std::string>& labels) {
    std::vector<std::string> args = {"run", "-d"};
    for (const auto& l : labels) args.insert(args.end(), {"--label", l});
    args.insert(args.end(), {::testing::e2e::kImage, "sleep", "100000"});
    auto out = podman->Run(args);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? out->substr(0, out->find('\n')) : "";
  }
  bool Exists(const std::string& id) {
    auto out = podman->Run({"ps", "-a", "-q", "--no-trunc"});
    return out.ok() && out->find(id) != std::string::npos;
  }
  // How long until the menu's snapshot holds (or, with shown false, lacks)
  // text; Clock::duration::max() when it never did within a minute.
  Clock::duration Until(const std::string& text, bool shown, Clock::time_point from) {
    bool ok = Eventually([&] { return (bar.Snapshot().find(text) != std::string::npos) == shown; }, 60s);
    return ok ? Clock::now() - from : Clock::duration::max();
  }

  ::testing::support::TempDir dir{"ui_watch_podman"};
  std::unique_ptr<::testing::e2e::Podman> podman;
};

TEST_F(PodmanWatch, ALabelledContainerShowsAndGoesByItsEventsAndTerminateRemovesIt) {
  // Not the product's, and the product's reaper: neither is ever listed.
  const std::string other = Run({});
  const std::string reaper = Run({"org.quorvane=true", "org.quorvane.kelmo=true"});
  StartRun();
  keeper->Subscribe(Containers(bar, ctx, keeper, store));
  keeper->Subscribe(watchContainers(ctx));
  RunKeeper();
  EnterRunning();
  process->Instance()->SwitchTo("local", "podman", podman->Host());
  ASSERT_TRUE(Has("Containers (none)\n"));

  // The first one may start before the watch's stream is open; its event
  // still comes (the stream asks for the last second), and the list of
  // three minutes from now would be too late.
  auto from = Clock::now();
  const std::string first = Run({"org.quorvane=true", "org.quorvane.sessionId=s1"});
  ASSERT_LT(Until(first.substr(0, 12), true, from), 30s) << bar.Snapshot();

  // The stream is open now: a start shows within the bound, and so does a
  // removal (podman names it "remove").
  // Timed from the engine's own answer: the CLI's time is not the watch's.
  const std::string second = Run({"org.quorvane=true", "org.quorvane.sessionId=s2"});
  from = Clock::now();
  const auto shown = Until(second.substr(0, 12), true, from);
  EXPECT_LE(shown, kByEvent) << bar.Snapshot();
  ASSERT_TRUE(Has("Containers (2)\n"));
  ASSERT_TRUE(podman->Run({"rm", "-f", "-t", "0", second}).ok());
  from = Clock::now();
  const auto gone = Until(second.substr(0, 12), false, from);
  EXPECT_LE(gone, kByEvent) << bar.Snapshot();
  std::printf("WATCH a start shown after %.3f s, a removal after %.3f s\n",
              std::chrono::duration<double>(shown).count(), std::chrono::duration<double>(gone).count());
  EXPECT_TRUE(Has("Containers (1)\n"));

  // A container without the label makes events too: no row for it.
  const std::string third = Run({});
  EXPECT_FALSE(Eventually([&] { return bar.Snapshot().find(third.substr(0, 12)) != std::string::npos; }, 3s))
      << bar.Snapshot();
  EXPECT_EQ(bar.Snapshot().find(reaper.substr(0, 12)), std::string::npos) << bar.Snapshot();

  // The row's Terminate removes the container from the engine, and its
  // event takes the row away.
  ASSERT_TRUE(Click("Terminate"));
  EXPECT_TRUE(Eventually([&] { return !Exists(first); }, 30s));
  EXPECT_TRUE(Has("Containers (none)\n"));

  // Terminate all removes the product's containers and no other.
  const std::string fourth = Run({"org.quorvane=true", "org.quorvane.sessionId=s4"});
  ASSERT_TRUE(Has("Containers (1)\n"));
  ASSERT_TRUE(Click("Terminate all"));
  EXPECT_TRUE(Eventually([&] { return !Exists(fourth); }, 30s));
  EXPECT_TRUE(Has("Containers (none)\n"));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(third));
  EXPECT_TRUE(Exists(reaper));
}

// podman's service stopped and started again under a running watch, twice:
// a container started while it was away shows once it is back (the stream
// opened again lists again), and one started after its return shows within
// seconds, as it does while the engine stays up.
TEST_F(PodmanWatch, AfterTheEngineRestartsTheListFollowsWithinSeconds) {
  StartRun();
  keeper->Subscribe(Containers(bar, ctx, keeper, store));
  keeper->Subscribe(watchContainers(ctx));
  RunKeeper();
  EnterRunning();
  process->Instance()->SwitchTo("local", "podman", podman->Host());
  ASSERT_TRUE(Has("Containers (none)\n"));
  const std::string first = Run({"org.quorvane=true"});
  ASSERT_LT(Until(first.substr(0, 12), true, Clock::now()), 30s) << bar.Snapshot();

  // The engine stays up: a start shows at once.
  const std::string up = Run({"org.quorvane=true"});
  auto from = Clock::now();
  const auto steady = Until(up.substr(0, 12), true, from);
  EXPECT_LE(steady, 2s) << bar.Snapshot();
  std::printf("WATCH engine up: a start shown after %.3f s\n", std::chrono::duration<double>(steady).count());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    podman->Stop();
    // Made while the engine is away: no stream can tell it.
    const std::string meanwhile = Run({"org.quorvane=true"});
    // Long enough for the watch's waits between attempts to have grown.
    std::this_thread::sleep_for(8s);
    ASSERT_FALSE(podman->Restart());
    from = Clock::now();
    const auto missed = Until(meanwhile.substr(0, 12), true, from);
    const std::string after = Run({"org.quorvane=true"});
    const auto started = Clock::now();
    const auto shown = Until(after.substr(0, 12), true, started);
    EXPECT_LE(missed, 5s) << bar.Snapshot();
    EXPECT_LE(shown, 5s) << bar.Snapshot();
    std::printf("WATCH restart %d: the container made meanwhile shown %.3f s after the return, a start after it "
                "%.3f s\n",
                round, std::chrono::duration<double>(missed).count(), std::chrono::duration<double>(shown).count());
  }
}

TEST_F(PodmanWatch, TheFreezeHoldsAStopOnPodmanUntilUnchecked) {
  const std::string held = Run({"org.quorvane=true"});
  const std::string straight = Run({"org.quorvane=true"});
  StartRun();
  keeper->Subscribe(Containers(bar, ctx, keeper, store));
  Freeze(bar, ctx, cfg, store);
  keeper->Subscribe(watchContainers(ctx));
  RunKeeper();
  EnterRunning();
  process->Instance()->SwitchTo("local", "podman", podman->Host());
  ASSERT_TRUE(Has("Containers (2)\n"));
  auto client = EngineClient(process->Addr);
  auto state = [&](const std::string& id) {
    auto out = podman->Run({"inspect", "--format", "{{.State.Status}}", id});
    return out.ok() ? out->substr(0, out->find('\n')) : out.error().Message();
  };

  // Unfrozen, a stop through the program goes straight to the engine.
  ASSERT_FALSE(client->ContainerStop(base::Background(), straight, {.Signal = "", .Timeout = 0})) << state(straight);
  EXPECT_EQ(state(straight), "exited");

  const uint32_t freeze = ItemID("Freeze containers shutdown");
  ASSERT_TRUE(Click(freeze));
  ASSERT_TRUE(Eventually([&] { return bar.Item(freeze).Checked(); }));
  auto stopped = base::MakeChan<base::Error>(1);
  base::Go([client, stopped, held] {
    (void)stopped.TrySend(client->ContainerStop(base::Background(), held, {.Signal = "", .Timeout = 0}));
  });
  // The notice names the image as the engine reports it.
  std::optional<std::string> note;
  base::Select(base::OnRecv(agentNotes, [&](std::optional<std::string> v) { note = std::move(v); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(note) << "the stop was not held";
  EXPECT_NE(note->find("Container '" + held.substr(0, 12) + "' with image '" + ::testing::e2e::kImage +
                       "' is frozen"),
            std::string::npos)
      << *note;
  std::optional<base::Error> done;
  EXPECT_FALSE(stopped.TryRecv(&done));
  EXPECT_EQ(state(held), "running");

  ASSERT_TRUE(Click(freeze));
  base::Select(base::OnRecv(stopped, [&](std::optional<base::Error> e) { done = std::move(e); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(done) << "the held stop never went on";
  EXPECT_FALSE(*done) << done->Message();
  EXPECT_EQ(state(held), "exited");
}

}  // namespace
}  // namespace desktop::ui
