// The containers section through a real agent on the stand-in engine, with
// its notifications shown by the recording notification service on a bus
// of the test's own: the rows, terminate all and one, the freeze checkbox
// holding a stop, and a row's terminal opened in the browser.
#include "desktop/pkg/ui/notifier/notifier.h"
#include "desktop/pkg/ui/containers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/http/client.h"
#include "desktop/pkg/ui/watch.h"
#include "desktop/pkg/ui/watch_test.h"
#include "engine/api/types/container/options.h"
#include "testing/engineserver/engine.h"
#include "testing/notifications/recorder.h"
#include "testing/xsession/xsession.h"

namespace desktop::ui {
namespace {

using namespace testsupport;
using ::testing::notifications::Received;
using ::testing::notifications::Recorder;

const std::map<std::string, std::string> kProduct = {{"org.quorvane", "true"}};

class ContainersSectionTest : public RunningAgent {
 protected:
  void SetUp() override {
    RunningAgent::SetUp();
    auto err = ::testing::xsession::UseSharedBus();
    ASSERT_FALSE(err) << err.Message();
    // One notification service for the whole process: the desktop library
    // keeps talking to the service it first found on the bus.
    static std::unique_ptr<Recorder> shared;
    if (!shared) {
      auto r = Recorder::Start(::getenv("DBUS_SESSION_BUS_ADDRESS"), {.capabilities = {"body"}});
      ASSERT_TRUE(r.ok()) << r.error().Message();
      shared = std::move(*r);
    }
    recorder = shared.get();
    seen = recorder->Notifications().size();
    notifier::Init({notifier::WithPresenter(notifier::NewDesktopPresenter([](const std::string&) {
      return base::Error();
    }))});
    dispatcher = base::Go([c = ctx] { notifier::Dispatch(c); });
  }
  void TearDown() override {
    RunningAgent::TearDown();
    dispatcher.Wait();
  }

  // The menu from the containers section on, with the watch, running on
  // the stand-in engine with two of the product's containers.
  void BuildRunning(std::function<void(agent::Options&)> change = {}) {
    a = engine->AddContainer({.name = "db", .image = "postgres:16", .labels = kProduct, .state = "running",
                              .created = 1700000000});
    b = engine->AddContainer({.name = "cache", .image = "redis:7", .labels = kProduct, .state = "running",
                              .created = 1700000100});
    StartRun(std::move(change));
    keeper->Subscribe(Containers(bar, ctx, keeper, store));
    Freeze(bar, ctx, cfg, store);
    keeper->Subscribe(watchContainers(ctx));
    RunKeeper();
    EnterRunning();
    UseLocalEngine();
  }
  // Waits for the n-th notification (from 1) and gives it.
  Received Notification(size_t n) {
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), 60s);
    EXPECT_FALSE(recorder->WaitFor(wctx, seen + n)) << "no notification " << n;
    wcancel();
    auto all = recorder->Notifications();
    return all.size() >= seen + n ? all[seen + n - 1] : Received{};
  }
  std::string Rows() {
    return "  Terminate all\n  --- (disabled)\n  " + b.substr(0, 12) +
           " / redis:7 (up less than a second)\n    Open terminal\n    Tail logs\n    Terminate\n  " +
           a.substr(0, 12) + " / postgres:16 (up less than a second)\n    Open terminal\n    Tail logs\n    Terminate\n";
  }

  Recorder* recorder = nullptr;
  size_t seen = 0;  // notifications of the tests before this one
  base::Task dispatcher;
  std::string a, b;
};

TEST_F(ContainersSectionTest, TwoRowsThenTerminateAllRemovesBoth) {
  BuildRunning();
  ASSERT_TRUE(Has("Containers (2)\n" + Rows() + "[ ] Freeze containers shutdown\n"));

  ASSERT_TRUE(Click("Terminate all"));
  Received n = Notification(1);
  EXPECT_EQ(n.summary, "Terminated Containers");
  EXPECT_EQ(n.body, "Terminated 2 containers.");
  EXPECT_TRUE(engine->Containers().empty());
  EXPECT_TRUE(Has("Containers (none)\n  Terminate all\n  --- (disabled)\n[ ] Freeze"));

  // Nothing left to remove.
  ASSERT_TRUE(Click("Terminate all"));
  n = Notification(2);
  EXPECT_EQ(n.summary, "Terminated Containers");
  EXPECT_EQ(n.body, "No QX containers found.");

  // One, and the reaper, which stays.
  engine->AddContainer({.name = "reaper", .image = "kelmo:1",
                        .labels = {{"org.quorvane", "true"}, {"org.quorvane.kelmo", "true"}}, .state = "running"});
  engine->AddContainer({.name = "one", .image = "redis:7", .labels = kProduct, .state = "running"});
  ASSERT_TRUE(Click("Terminate all"));
  n = Notification(3);
  EXPECT_EQ(n.body, "Terminated 1 container.");
  ASSERT_EQ(engine->Containers().size(), 1u);
  EXPECT_EQ(engine->Containers()[0].name, "reaper");
}

TEST_F(ContainersSectionTest, TerminateOneNotifiesAFailureAndGoesOnServing) {
  BuildRunning();
  ASSERT_TRUE(Has("Containers (2)\n" + Rows()));
  engine->FailRemove(b);
  // The newest is the first row.
  ASSERT_TRUE(Click("Terminate", 0));
  Received n = Notification(1);
  EXPECT_EQ(n.summary, "Failed to Terminate Container");
  EXPECT_NE(n.body.find("Error: "), std::string::npos);
  EXPECT_NE(n.body.find("removal failed"), std::string::npos) << n.body;

  ASSERT_TRUE(Click("Terminate", 1));
  n = Notification(2);
  EXPECT_EQ(n.summary, "Terminated Container");
  EXPECT_EQ(n.body, "Container " + a.substr(0, 12) + " (postgres:16) terminated");
  ASSERT_TRUE(Has("Containers (1)\n"));
  ASSERT_EQ(engine->Containers().size(), 1u);
  EXPECT_EQ(engine->Containers()[0].id, b);

  // Terminate all meets the same refusal.
  ASSERT_TRUE(Click("Terminate all"));
  n = Notification(3);
  EXPECT_EQ(n.summary, "Failed to Terminate Containers");
  EXPECT_EQ(n.body.rfind("Error: failed to terminate 1 containers with last error: ", 0), 0u) << n.body;
}

TEST_F(ContainersSectionTest, FreezeHoldsAStopUntilUnchecked) {
  BuildRunning();
  ASSERT_TRUE(Has("Containers (2)\n"));
  const uint32_t freeze = ItemID("Freeze containers shutdown");
  ASSERT_TRUE(Click(freeze));
  ASSERT_TRUE(Eventually([&] { return bar.Item(freeze).Checked(); }));
  EXPECT_TRUE(cfg->EnableFreeze()->load());

  // A test run's own stop through the agent is held.
  auto outside = EngineClient(process->Addr);
  auto stopped = base::MakeChan<base::Error>(1);
  base::Go([outside, stopped, id = a] {
    (void)stopped.TrySend(outside->ContainerStop(base::Background(), id, {}));
  });
  std::optional<std::string> note;
  base::Select(base::OnRecv(agentNotes, [&](std::optional<std::string> v) { note = std::move(v); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(note) << "the stop was not held";
  EXPECT_NE(note->find("is frozen"), std::string::npos) << *note;
  std::optional<base::Error> done;
  EXPECT_FALSE(stopped.TryRecv(&done));
  EXPECT_EQ(engine->Containers()[0].state, "running");

  // Unchecked: the stop goes through.
  ASSERT_TRUE(Click(freeze));
  base::Select(base::OnRecv(stopped, [&](std::optional<base::Error> e) { done = std::move(e); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done) << done->Message();
  EXPECT_FALSE(bar.Item(freeze).Checked());
  EXPECT_FALSE(cfg->EnableFreeze()->load());
  EXPECT_TRUE(Eventually([&] {
    for (const auto& c : engine->Containers())
      if (c.id == a) return c.state == "exited";
    return false;
  }));
}

// The agent's own notifications (here the freeze notice) reach the session's
// notification service through the options a start really has: no sink of
// the test's own.
TEST_F(ContainersSectionTest, AHeldStopIsAnnouncedByTheNotificationService) {
  BuildRunning([](agent::Options& o) { o.notify = nullptr; });
  ASSERT_TRUE(Has("Containers (2)\n"));
  const uint32_t freeze = ItemID("Freeze containers shutdown");
  ASSERT_TRUE(Click(freeze));
  ASSERT_TRUE(Eventually([&] { return bar.Item(freeze).Checked(); }));

  auto outside = EngineClient(process->Addr);
  auto stopped = base::MakeChan<base::Error>(1);
  base::Go([outside, stopped, id = a] {
    (void)stopped.TrySend(outside->ContainerStop(base::Background(), id, {}));
  });
  Received got = Notification(1);
  EXPECT_NE(got.body.find("is frozen"), std::string::npos) << got.summary << ": " << got.body;
  EXPECT_EQ(got.app_name, "Quorvane Desktop");

  // Unchecked, the held stop goes through and the test ends cleanly.
  ASSERT_TRUE(Click(freeze));
  std::optional<base::Error> done;
  base::Select(base::OnRecv(stopped, [&](std::optional<base::Error> e) { done = std::move(e); }),
               base::OnDone(base::WithTimeout(base::Background(), 60s).first));
  ASSERT_TRUE(done);
}

TEST_F(ContainersSectionTest, OpenTerminalOpensTheContainersPageInTheBrowser) {
  // The desktop's opener is a script of ours that records what it was given.
  const std::string bin = dir.Path("bin");
  std::filesystem::create_directories(bin);
  const std::string opened = dir.Path("opened.txt");
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  // Launch pages go to the session's runtime folder.
  struct RestoreRuntimeDir {
    std::optional<std::string> old;
    ~RestoreRuntimeDir() {
      if (old) ::setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
      else ::unsetenv("XDG_RUNTIME_DIR");
    }
  } restore{::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(::getenv("XDG_RUNTIME_DIR")) : std::nullopt};
  ::setenv("XDG_RUNTIME_DIR", dir.Path("run").c_str(), 1);

  BuildRunning();
  ASSERT_TRUE(Has("Containers (2)\n"));
  ASSERT_TRUE(Click("Tail logs", 1));
  std::string target;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(opened);
    std::getline(in, target);
    return !target.empty();
  }));
  // The opener's command line (which every local user can read) names a
  // private page, not the terminal's address; the page sends the browser on.
  const std::string pages = dir.Path("run/quorvane-terminals");
  ASSERT_EQ(target.rfind("file://" + pages + "/terminal-", 0), 0u) << target;
  EXPECT_EQ(target.find("localhost"), std::string::npos) << target;
  struct stat st {};
  ASSERT_EQ(::stat(target.substr(7).c_str(), &st), 0) << target;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pages.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(target.substr(7));
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = page.find("0;url=");
  ASSERT_NE(at, std::string::npos) << page;
  std::string url = page.substr(at + 6, page.find('"', at) - at - 6);
  for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
  EXPECT_EQ(url.rfind("http://localhost:", 0), 0u) << url;
  EXPECT_NE(url.find("type=container-logs"), std::string::npos) << url;
  EXPECT_NE(url.find("id=" + a), std::string::npos) << url;
  // The page is served, and the address never reached the log.
  base::http::Client client;
  auto resp = client.Get(base::WithTimeout(base::Background(), 30s).first, url);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 200);
  (*resp)->body->Close().Ignore();
  for (const auto& r : rec->Records())
    for (const auto& attr : r.attrs) EXPECT_EQ(attr.value.Text().find(url), std::string::npos) << r.message;
}

}  // namespace
}  // namespace desktop::ui
