// The built program's tray under a display and a session bus of the test's
// own, read and clicked over the bus as a panel does, on podman's engine
// service: the Containers list when the engine restarts under it, the way
// back from a failed cloud to the local engine, and a container's web
// terminal opened from the tray by a browser that starts late.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/create.h"
#include "engine/client/client.h"
#include "testing/e2e/fixture.h"
#include "testing/support/browser_client.h"
#include "testing/support/eventually.h"
#include "testing/support/tempdir.h"
#include "testing/xsession/tray_menu.h"
#include "testing/xsession/xsession.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::support::Eventually;

class TrayOnPodman : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    auto xs = ::testing::xsession::Xvfb::Start();
    ASSERT_TRUE(xs.ok()) << xs.error().Message();
    x = std::move(*xs);
    auto b = ::testing::xsession::SessionBus::Start();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    bus = std::move(*b);
    program = std::make_unique<Program>(dir.path(), *peers);
    for (const std::string& e : {"DISPLAY=" + x->Display(), std::string("GDK_BACKEND=x11"), std::string("NO_AT_BRIDGE=1"),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus->Address()})
      program->AddEnv(e);
    ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program));
  }
  void TearDown() override {
    if (HasFailure() && tray) std::cerr << "tray:\n" << tray->Text();
    QuitProgram(program);
    engine.reset();
  }
  // The tray of the program once it runs.
  void OpenTray() {
    auto t = ::testing::xsession::TrayMenu::Connect(bus->Address(), program->Pid());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tray = std::move(*t);
  }
  // How long until the tray shows label; Clock::duration::max() when it
  // did not within limit.
  Clock::duration Until(const std::string& label, Clock::time_point from, base::Duration limit = 60s) {
    bool ok = Eventually([&] { return tray->Find(label).visible; }, limit);
    return ok ? Clock::now() - from : Clock::duration::max();
  }
  std::string RunLabelled() {
    auto out = engine->Run({"run", "-d", "--label", "org.quorvane=true", kImage, "sleep", "100000"});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? out->substr(0, out->find('\n')) : "";
  }
  static double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  ::testing::support::TempDir dir{"qv_e2e.tray"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<::testing::xsession::Xvfb> x;
  std::unique_ptr<::testing::xsession::SessionBus> bus;
  std::unique_ptr<Podman> engine;
  std::unique_ptr<Program> program;
  std::unique_ptr<::testing::xsession::TrayMenu> tray;
};

// podman's service stopped and started again under the running program,
// twice: a labelled container started while it was away, and one started
// after its return, show in the tray within seconds of the return; while
// the engine stays up a start shows at once.
TEST_F(TrayOnPodman, TheContainersListFollowsAnEngineRestartWithinSeconds) {
  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-tray-watch", "svc|tray-watch"))) << program->Output();
  ASSERT_NO_FATAL_FAILURE(OpenTray());
  ASSERT_NE(Until("Containers (none)", Clock::now(), 90s), Clock::duration::max()) << program->Output();

  RunLabelled();
  const auto up = Until("Containers (1)", Clock::now());
  EXPECT_LE(up, 2s) << program->Output();
  std::printf("TRAY engine up: a start shown after %.3f s\n", Secs(up));

  int listed = 1;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    engine->Stop();
    RunLabelled();  // while the engine is away: no event tells it
    std::this_thread::sleep_for(8s);
    ASSERT_FALSE(engine->Restart());
    auto from = Clock::now();
    const auto missed = Until("Containers (" + std::to_string(++listed) + ")", from);
    RunLabelled();
    from = Clock::now();
    const auto started = Until("Containers (" + std::to_string(++listed) + ")", from);
    EXPECT_LE(missed, 5s) << program->Output();
    EXPECT_LE(started, 5s) << program->Output();
    std::printf("TRAY restart %d: made meanwhile shown %.3f s after the return, a start after it %.3f s\n", round,
                Secs(missed), Secs(started));
  }
}

// The cloud, saved as the runtime, fails as one without zones does: the
// status line names the cause, "Containers running locally" opens, podman
// chosen there is stored, and the restart serves from it.
TEST_F(TrayOnPodman, AfterTheCloudFailedTheTrayLeadsBackToTheLocalEngine) {
  const std::string id = RunLabelled();
  program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
  ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-tray-back", "svc|tray-back"))) << program->Output();
  ASSERT_NO_FATAL_FAILURE(OpenTray());
  ASSERT_TRUE(program->WaitForLog("Stored chosen runtime component=store name=\"\" type=qxc")) << program->Output();
  // A call that needs a worker, unless the cloud's own zone pick at its
  // start has failed already: no zone can be picked.
  if (!program->WaitEndpoint(10s)) {
    auto client = engine::client::NewClientWithOpts({engine::client::WithHost(program->Endpoint())});
    ASSERT_TRUE(client.ok());
    engine::api::types::container::Config config;
    config.Image = kImage;
    auto [created, cerr] = (*client)->ContainerCreate(base::Background(), &config, nullptr, nullptr, nullptr, "db");
    (void)created;
    (void)cerr;
  }

  const std::string restart = "\u26A0\uFE0E Restart";
  ASSERT_NE(Until(restart, Clock::now(), 90s), Clock::duration::max()) << program->Output();
  EXPECT_TRUE(tray->Find("Quorvane Cloud could not be used: no zones available").visible) << tray->Text();
  EXPECT_FALSE(tray->Find("Network failure - please restart").found);
  const auto local = tray->Find("Containers running locally");
  ASSERT_TRUE(local.visible && local.enabled) << tray->Text();

  const std::string item = "podman (" + engine->Host() + ")";
  ASSERT_NE(Until(item, Clock::now(), 30s), Clock::duration::max());
  ASSERT_EQ(tray->Click(item), "");
  ASSERT_TRUE(program->WaitForLog("Stored chosen runtime component=store name=podman type=local", 30s)) << program->Output();
  ASSERT_EQ(tray->Click(restart), "");
  // The restart's agent serves from podman: its container is listed, and
  // a client's call reaches it.
  EXPECT_NE(Until("Containers (1)", Clock::now(), 90s), Clock::duration::max()) << program->Output();
  ASSERT_FALSE(program->WaitServing()) << program->Output();
  auto again = engine::client::NewClientWithOpts({engine::client::WithHost(program->Endpoint())});
  ASSERT_TRUE(again.ok());
  auto [inspect, err] = (*again)->ContainerInspect(base::Background(), id);
  EXPECT_FALSE(err) << err.Message();
}

// A container's terminal opened from the tray, with the browser started
// 10 s after the click, as a cold browser can: the page is still served and
// the shell answers. Then the browser closes it, and the terminal goes
// within seconds, as before.
TEST_F(TrayOnPodman, AContainersTerminalFromTheTrayWaitsForABrowserThatStartsLate) {
  ::testing::support::BrowserClient client;
  ASSERT_NO_FATAL_FAILURE(::testing::support::RequireBrowserClient(QV_SOURCE_DIR, client));
  // The desktop's opener records what it is handed.
  const std::string bin = dir.path() + "/bin", opened = dir.path() + "/opened";
  ASSERT_FALSE(base::fs::MkdirAll(bin, 0700));
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0700), 0);
  program->SetPath(bin + ":/usr/bin:/bin");
  RunLabelled();
  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-tray-term", "svc|tray-term"))) << program->Output();
  ASSERT_NO_FATAL_FAILURE(OpenTray());
  ASSERT_NE(Until("Containers (1)", Clock::now(), 90s), Clock::duration::max()) << program->Output();
  ASSERT_EQ(tray->Click("Open terminal"), "");
  std::string page;
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = base::fs::ReadFile(opened);
        page = t.ok() ? t->substr(0, t->find('\n')) : "";
        return !page.empty();
      },
      30s))
      << program->Output();
  ASSERT_EQ(page.rfind("file://", 0), 0u) << page;
  std::this_thread::sleep_for(10s);  // the browser's cold start

  ::testing::support::TempDir profile("qv_e2e.chromium");
  const std::string config = "{\"chromium\":" + ::testing::support::Quoted(::testing::support::kChromium) +
                             ",\"userDataDir\":" + ::testing::support::Quoted(profile.path()) +
                             ",\"shell\":" + ::testing::support::Quoted(page) + "}";
  auto [out, err] = client.Run("container_pages.js", config, std::chrono::seconds(120));
  EXPECT_NE(out.find("PASS container-shell-answers\n"), std::string::npos) << out << "\n" << program->Output();
  // Closed by its browser: the terminal ends (its launch page goes with it)
  // within seconds, not after the first browser's minute.
  const auto closed = Clock::now();
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(page.substr(7)); }, 30s)) << program->Output();
  std::printf("TRAY terminal ended %.3f s after its browser left\n", Secs(Clock::now() - closed));
  EXPECT_LT(Clock::now() - closed, 30s);
}

}  // namespace
}  // namespace testing::e2e
