// The services section: rows that follow the services folder, the clicks
// that find a service's container, and, with a real agent on the stand-in
// engine, a service file dropped in and served through the proxy.
#include "desktop/pkg/ui/services_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/reporting/analytics.h"
#include "base/chan.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "desktop/pkg/ui/agent/peers_test.h"
#include "engine/api/types/system/info.h"
#include "engine/client/client.h"
#include "desktop/pkg/ui/menu.h"
#include "testing/support/eventually.h"
#include "testing/engineserver/running.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::keeper::Action;
namespace fs = std::filesystem;
namespace es = ::testing::engineserver;

// The limit for one wait: polling, a single dial and the agent's shutdown at the end. Only the
// agent's start gets a longer one, 120 seconds.
constexpr auto kWait = 30s;

bool Eventually(const std::function<bool()>& cond, base::Duration limit = kWait) {
  return ::testing::support::Eventually(cond, limit);
}

uint16_t FreePort() {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Address();
  (*l)->Close().Ignore();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// For port 8080 the text is one mapping from local port 8080 to container port 5432, with a
// selector for the image name postgres. Container port 5432 is what the containers of the agent
// test publish.
std::string ServiceFile(uint16_t port) {
  return "ports = [{local-port = " + std::to_string(port) +
         ", container-port = 5432}]\nselector.image-names = [\"postgres\"]\n";
}

// Saves a file whole, as editors do: written beside the folder, then renamed in.
void Save(const std::string& folder, const std::string& name, const std::string& text) {
  // For a folder "x/services" this is "x/services.save.tmp", a sibling of the folder, so a watcher
  // of the folder does not see the half-written text.
  const std::string tmp = folder + ".save.tmp";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before the rename.
  std::ofstream(tmp) << text;
  fs::rename(tmp, folder + "/" + name);
}

base::Result<base::net::StreamPtr> Connect(uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto s = base::net::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  cancel();
  return s;
}

// TCP keeps no message borders, so an echo may arrive in pieces: the 9 bytes of "select 1;" could
// come as 4 and then 5. The loop reads until at least as many bytes came back as were sent.
base::Result<std::string> RoundTrip(const base::net::StreamPtr& s, const std::string& text) {
  if (auto w = s->Write(text); !w) return w.error();
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    auto n = s->Read(buf, sizeof buf);
    if (!n) return n.error();
    got.append(buf, *n);
  }
  return got;
}

// The section's part of the snapshot, from "Services" to the next top-level item.
std::string Section(const menubar::Menu& bar, bool with_hidden = false) {
  const std::string s = bar.Snapshot(with_hidden);
  const auto begin = s.find("Services");
  if (begin == std::string::npos) return "<no section>";
  // Only a line that starts with the dashes ends the section; the separator inside the submenu is
  // indented and does not match. Tests that add a top-level separator after the section do so for
  // this search. Without one the section runs to the end of the snapshot.
  auto end = s.find("\n----", begin);
  return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

// nth counts from 0 among the items with this title, in the order of the state. It goes down only
// on a title match: with nth 1 the first match compares 1 with 0 and leaves 0, and the second
// match is returned. 0 means not found.
uint32_t IdOf(const menubar::Menu& bar, const std::string& title, int nth = 0) {
  for (const auto& it : bar.State().items)
    if (it.title == title && nth-- == 0) return it.id;
  return 0;
}

// The click is repeated until the menu accepts it. A failed ASSERT here returns from this helper
// only, so the calling test goes on.
void Click(const menubar::Menu& bar, const std::string& title, int nth = 0) {
  const uint32_t id = IdOf(bar, title, nth);
  ASSERT_NE(id, 0u) << title << "\n" << bar.Snapshot(true);
  ASSERT_TRUE(Eventually([&] { return bar.Click(id); })) << title;
}

// Records what would have been opened and launches nothing. The target goes through a channel, so
// a test can wait for a click that is handled on another task.
class RecordingOpener : public autostart::Opener {
 public:
  base::Error Open(const std::string& target) override {
    opened.Send(target).Ignore();
    return base::Error();
  }
  base::Chan<std::string> opened = base::MakeChan<std::string>(8);
};

struct HelperCall {
  std::string id, kind, service;
};

// The state each test starts from: a temporary folder, a context, an empty menu, and recorders in
// place of the log, the opener and the terminal helper. Tests change opts or store before they
// call Services.
struct Section_ {
  Section_() {
    core::reporting::SetAnalyticsSettings({});
    store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    opts.logger = core::logs::Slog(rec);
    opts.opener = opener;
    // The lambda keeps a pointer to this object, so the object must stay in place while clicks can
    // still run. TrySend does not block the click's task; with 8 calls unread, a further one is
    // dropped.
    opts.helper = [this](std::shared_ptr<core::state::Store>, const std::string& id, const std::string& kind,
                         core::logs::Slog log) {
      (void)helped.TrySend(HelperCall{id, kind, ""});
    };
  }
  // Runs before any member is destroyed, so the section's context has ended by the time the menu,
  // the channels and the folder go away.
  ~Section_() { cancel(); }

  std::string Dir() const { return dir.Path("services"); }
  // Message and service must match in the same record, so a failure logged for "b" does not count
  // as one for "a".
  bool Logged(const std::string& msg, const std::string& service) const {
    for (const auto& r : rec->Records()) {
      if (r.message != msg) continue;
      for (const auto& a : r.attrs)
        if (a.key == "service" && a.value.Text() == service) return true;
    }
    return false;
  }

  ::testing::support::TempDir dir{"ui_services_test"};
  // Must stay above ctx and cancel: members are initialised in the order of their declaration, and
  // both are copied from this pair.
  std::pair<base::Context, base::CancelFunc> c = base::WithCancel(base::Background());
  base::Context ctx = c.first;
  base::CancelFunc cancel = c.second;
  menubar::Menu bar;
  std::shared_ptr<core::state::Store> store;
  std::shared_ptr<core::logs::RecordingHandler> rec = std::make_shared<core::logs::RecordingHandler>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  base::Chan<HelperCall> helped = base::MakeChan<HelperCall>(8);
  ServicesOptions opts;
};

TEST(ServicesSection, RowsFollowTheFolder) {
  Section_ s;
  auto proxy = core::services::NewProxy(s.opts.logger);  // never pointed at an agent: resolves nothing
  auto sub = Services(s.bar, s.ctx, s.Dir(), proxy, s.store, s.opts);
  s.bar.AddSeparator();
  const std::string head = "Services\n  Open config location...\n  --- (disabled)\n";
  ASSERT_TRUE(Eventually([&] { return Section(s.bar) == head + "  No services currently configured (disabled)\n"; }))
      << Section(s.bar);
  // The examples are written, and left out.
  EXPECT_TRUE(fs::exists(s.dir.Path("services/postgres.toml.example")));

  const uint16_t port = FreePort();
  Save(s.Dir(), "a.toml", ServiceFile(port));
  // A string where a list belongs makes the file unreadable as a service. It still gets a row,
  // marked invalid, rather than being left out.
  Save(s.Dir(), "b.toml", "ports = \"not a list\"\n");
  const std::string a = "a (" + std::to_string(port) + ")";
  const std::string rows = "  " + a + " (disabled)\n      Open terminal\n      Tail logs\n" +
                           "  b (invalid) (disabled)\n      Open terminal\n      Tail logs\n";
  ASSERT_TRUE(Eventually([&] { return Section(s.bar) == head + rows; })) << Section(s.bar);

  // A click on the invalid service's row finds no container.
  Click(s.bar, "    Open terminal", 1);
  ASSERT_TRUE(Eventually([&] { return s.Logged("Failed to resolve service", "b"); }));
  Click(s.bar, "    Tail logs", 0);
  ASSERT_TRUE(Eventually([&] { return s.Logged("Failed to resolve service", "a"); }));
  // Both failures were logged above, so both clicks have got as far as the lookup. An empty
  // channel now means that the helper was passed over, not that it is late.
  std::optional<HelperCall> none;
  EXPECT_FALSE(s.helped.TryRecv(&none) && none);

  // Removing one hides its row and blanks its title.
  fs::remove(s.dir.Path("services/b.toml"));
  const std::string one = "  " + a + " (disabled)\n      Open terminal\n      Tail logs\n";
  ASSERT_TRUE(Eventually([&] { return Section(s.bar) == head + one; })) << Section(s.bar);
  // The hidden row has an empty title: two spaces of indent, nothing, then " (disabled)", which
  // makes the three spaces in the expected text.
  EXPECT_NE(Section(s.bar, true).find(one + "   (disabled) (hidden)\n      Open terminal (hidden)\n"),
            std::string::npos)
      << Section(s.bar, true);

  Click(s.bar, "Open config location...");
  EXPECT_EQ(s.opener->opened.Recv().value_or(""), s.Dir());

  // The item follows changes of the state's kind only.
  auto title = s.bar.Item(IdOf(s.bar, "Services"));
  const base::Context bg = base::Background();
  action::UIStatePtr disabled = std::make_shared<action::DisabledState>(bg);
  action::UIStatePtr running = std::make_shared<action::RunningState>(bg, nullptr);
  // The subscription is called by hand from here on, without a keeper. With no state before or
  // after there is no change of kind, so the item stays enabled.
  sub(core::keeper::InitAction(), nullptr, nullptr);
  EXPECT_FALSE(title.Disabled());
  sub(Action(action::StartAction{}), nullptr, disabled);
  EXPECT_TRUE(title.Disabled());
  sub(Action(action::StartedAction{}), disabled, running);
  EXPECT_FALSE(title.Disabled());
  // Disabled by hand, so that the next call would show if it enabled the item again. That call
  // passes a different RunningState object, which proves that kinds are compared and not pointers.
  title.Disable();
  sub(Action(action::OpenEmbeddedLogsAction{}), running, std::make_shared<action::RunningState>(bg, nullptr));
  EXPECT_TRUE(title.Disabled()) << "a call without a change of kind changes nothing";
}

TEST(ServicesSection, AWatcherThatCannotStartLeavesTheErrorRows) {
  Section_ s;
  s.opts.watcher = [](const std::string&) -> base::Result<std::shared_ptr<core::services::ConfigWatcher>> {
    return base::New("initializing dir watcher: no inotify");
  };
  (void)Services(s.bar, s.ctx, s.Dir(), nullptr, s.store, s.opts);
  // Compared at once, without polling: when the watcher fails, the error rows are there by the
  // time Services returns.
  EXPECT_EQ(Section(s.bar),
            "Services\n  Open config location...\n  --- (disabled)\n  UNEXPECTED ERROR (disabled)\n"
            "  Please see logs for more info (disabled)\n");
  Click(s.bar, "Open config location...");
  EXPECT_EQ(s.opener->opened.Recv().value_or(""), s.Dir());
}

// A port the proxy cannot listen on is the service's error: its row says so,
// the others work.
TEST(ServicesSection, ARowSaysWhenItsPortCannotBeListenedOn) {
  Section_ s;
  auto proxy = core::services::NewProxy(s.opts.logger);
  auto done = StartServicesProxy(s.ctx, proxy, s.Dir(), s.opts.logger);
  (void)Services(s.bar, s.ctx, s.Dir(), proxy, s.store, s.opts);
  s.bar.AddSeparator();
  // Held open until the test ends, so that the port of "a" stays busy however often the proxy
  // tries it.
  auto taken = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->Address();
  const std::string busy = addr.substr(addr.rfind(':') + 1);
  const uint16_t free = FreePort();
  // The folder is created by the tasks started above, and Save can only rename into a folder that
  // exists.
  ASSERT_TRUE(Eventually([&] { return fs::exists(s.Dir()); }));
  Save(s.Dir(), "a.toml", ServiceFile(static_cast<uint16_t>(std::stoi(busy))));
  Save(s.Dir(), "b.toml", ServiceFile(free));
  // Both rows are looked for in the same snapshot, so the failure of "a" and the working "b" have
  // to hold together.
  ASSERT_TRUE(Eventually([&] {
    const std::string sec = Section(s.bar);
    return sec.find("  a (" + busy + ") (not listening) (disabled)\n") != std::string::npos &&
           sec.find("  b (" + std::to_string(free) + ") (disabled)\n") != std::string::npos;
  })) << Section(s.bar);
  // The cancel has to come first: the channel closes only when the proxy's task has ended, and
  // that task runs until the context ends.
  s.cancel();
  done.Recv();
}

// The shell as the program runs it, minus the tray: the UI keeper starts a
// real agent, which switches to the stand-in engine; the services proxy runs
// over the folder and the section shows it.
TEST(ServicesSection, ADroppedServiceFileIsServedThroughTheRunningAgent) {
  agent::testsupport::Peers p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  p.SignIn();
  auto running = es::RunningContainers::Install(*p.engineSrv);
  // A decoy that is older than the postgres container and publishes the same port. Choosing by
  // port or by age alone would pick it; only the image name tells the two apart.
  running->Add({.name = "other", .image = "mysql:8", .created = 10, .published = {5432}});
  const std::string db = running->Add({.name = "db", .image = "postgres:16", .created = 20, .published = {5432}});

  Section_ s;
  s.store = p.store;
  const std::string dir = p.cfg->ServicesDir();
  auto logger = s.opts.logger;
  auto keeper = action::NewUIKeeper(logger);
  auto [shell, stop] = base::WithCancel(base::Background());
  auto proxy = core::services::NewProxy(logger);
  auto proxyDone = StartServicesProxy(shell, proxy, dir, logger);
  // All subscriptions are made before the keeper runs, so none can miss the change to the running
  // state.
  keeper->Subscribe(PointProxy(proxy, logger));
  auto agents = base::MakeChan<action::ProcessPtr>(1);
  const std::string host = p.engineSrv->Host();
  keeper->Subscribe([agents, host](const Action&, const action::UIStatePtr& prev, const action::UIStatePtr& next) {
    const auto* r = dynamic_cast<const action::RunningState*>(next.get());
    // Goes on only when the running state is entered. A null prev also passes, since a
    // dynamic_cast of null gives null.
    if (!r || dynamic_cast<const action::RunningState*>(prev.get())) return;
    // Switched before the agent is handed to the test, so the test never holds an agent that was
    // not yet told to use this engine.
    r->Agent->Instance()->SwitchTo("local", "default", host);
    (void)agents.TrySend(r->Agent);
  });
  keeper->Subscribe(Services(s.bar, shell, dir, proxy, p.store, s.opts));
  s.bar.AddSeparator();

  auto services = std::make_shared<action::Services>();
  services->logger = logger;
  services->tokenSettings = p.cloud->settings;
  services->startOptions = p.Opts();
  // Run occupies its task until the keeper ends, so it gets one of its own.
  base::Go([keeper, shell = shell] { keeper->Run(std::make_shared<action::DisabledState>(shell)); });
  ASSERT_TRUE(keeper->Submit(action::StartAction{.keeper = keeper, .conf = p.cfg, .store = p.store, .services = services}));

  std::optional<action::ProcessPtr> agent;
  // If the time runs out first, agent stays empty and the assertion below prints the recorded log.
  base::Select(base::OnRecv(agents, [&](std::optional<action::ProcessPtr> a) { agent = std::move(a); }),
               base::OnDone(base::WithTimeout(base::Background(), 120s).first));
  ASSERT_TRUE(agent && *agent) << agent::testsupport::Dump(*s.rec);
  ASSERT_TRUE(Eventually([&] { return !s.bar.Item(IdOf(s.bar, "Services")).Disabled(); }));
  // The agent answers from the stand-in engine.
  ASSERT_TRUE(Eventually([&] {
    auto [info, err] = (*agent)->Client()->Info(base::Background());
    return !err && info.ServerVersion.find("via") != std::string::npos;
  }));

  const uint16_t port = FreePort();
  const std::string row = "postgres (" + std::to_string(port) + ")";
  Save(dir, "postgres.toml", ServiceFile(port));
  ASSERT_TRUE(Eventually([&] { return Section(s.bar).find("  " + row + " (disabled)\n") != std::string::npos; }))
      << Section(s.bar);

  // Through the service's port to the echo service the container publishes.
  base::Result<base::net::StreamPtr> conn = base::New("not tried");
  // The row may show before the port accepts connections, so dialling is retried. Assigning inside
  // the condition keeps the last stream for the round trip, or the last error for the message.
  ASSERT_TRUE(Eventually([&] { return (conn = Connect(port)).ok(); })) << conn.error().Message();
  auto echoed = RoundTrip(*conn, "select 1;");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "select 1;");
  (*conn)->Close().Ignore();
  // Shows that the echo came from the container's published port and not from the proxy itself.
  // Earlier dials may have been counted too, hence at least one.
  EXPECT_GE(running->Accepted(), 1);

  // The row's terminal is the oldest postgres container's.
  Click(s.bar, "    Open terminal");
  std::optional<HelperCall> call;
  base::Select(base::OnRecv(s.helped, [&](std::optional<HelperCall> c) { call = std::move(c); }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, db);
  EXPECT_EQ(call->kind, "container");

  // Removing the file closes the listener and empties the section.
  fs::remove(dir + "/postgres.toml");
  ASSERT_TRUE(Eventually([&] { return Section(s.bar).find("No services currently configured") != std::string::npos; }))
      << Section(s.bar);
  // A wait of its own: the section and the proxy follow the folder separately, so an empty section
  // does not prove that the listener is closed.
  ASSERT_TRUE(Eventually([&] { return proxy->ListeningPorts().empty(); }));
  EXPECT_FALSE(Connect(port));

  // The exit ends the keeper and stop ends the proxy and the section. Both must come before the
  // receives below, which would otherwise block, and those keep the test's objects alive until the
  // tasks are done.
  keeper->Submit(action::ExitAction{});
  stop();
  keeper->Done().Recv();
  proxyDone.Recv();
  (*agent)->Wait(base::WithTimeout(base::Background(), kWait).first).Ignore();
}

}  // namespace
}  // namespace desktop::ui
