// The misc section: what each state shows, the dashboard address handed to
// the opener, the Preferences entries (reuse flag, login item, logs, update
// check), a reset that removes only its own files, and Exit.
#include "desktop/pkg/ui/misc.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/version/version.h"
#include "base/chan.h"
#include "base/timefmt.h"
#include "base/url/escape.h"
#include "desktop/pkg/ui/menu.h"
#include "desktop/pkg/updates/binding.h"
#include "desktop/pkg/updates/checker.h"
#include "desktop/pkg/ui/sections_test.h"
#include "base/http/handler.h"
#include "engine/cli/context/store/any_codec.h"
#include "engine/cli/context/store/store.h"
#include "engine/cli/context/store/velkor_context.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "testing/support/eventually.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/server.h"
#include "testing/notifications/recorder.h"
#include <re2/re2.h>
#include "testing/httptest/testserver.h"
#include "testing/support/tempdir.h"
#include "testing/xsession/tray_menu.h"
#include "testing/xsession/xsession.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::keeper::Action;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;

class RecordingOpener : public autostart::Opener {
 public:
  base::Error Open(const std::string& target) override {
    // Read before the send: the test sets the next failure once it has
    // received this target.
    base::Error err = fail;
    opened.Send(target).Ignore();
    return err;
  }
  std::string Next() {
    std::optional<std::string> got;
    base::Select(base::OnRecv(opened, [&](std::optional<std::string> v) { got = std::move(v); }),
                 base::OnDone(base::WithTimeout(base::Background(), kWait).first));
    return got.value_or("<nothing opened>");
  }
  base::Chan<std::string> opened = base::MakeChan<std::string>(8);
  base::Error fail;
};

class RecordingBinding : public updates::Binding {
 public:
  void CheckForUpdates() override { checks.Send(base::Unit{}).Ignore(); }
  void SetFeedURL(std::string) override {}
  std::string FeedURL() const override { return ""; }
  base::Chan<base::Unit> checks = base::MakeChan<base::Unit>(8);
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Eventually(const std::function<bool()>& cond, base::Duration limit = kWait) {
  return ::testing::support::Eventually(cond, limit);
}

uint32_t IdOf(const menubar::Menu& bar, const std::string& title) {
  for (const auto& it : bar.State().items)
    if (it.title == title) return it.id;
  return 0;
}

// Clicks until the item's click task takes it (it may not wait yet).
void Click(const menubar::Menu& bar, const std::string& title) {
  const uint32_t id = IdOf(bar, title);
  ASSERT_NE(id, 0u) << title << "\n" << bar.Snapshot(true);
  ASSERT_TRUE(Eventually([&] { return bar.Click(id); })) << title;
}

core::oauth2::Token Signed(const std::string& type) {
  core::token::WithProfile profile;
  profile.AccountType = type;
  profile.Name = "Ada";
  profile.Sub = "user|1";
  core::oauth2::Token token;
  token.RefreshToken = "rt";
  return token.WithExtra({{core::token::kProfileExtra, profile}});
}

struct Misc : FedSections {
  explicit Misc(const std::string& props = "") {
    core::reporting::SetAnalyticsSettings({});
    if (!props.empty()) dir.Write("home/.quorvane.properties", props);
    fs::create_directories(dir.Path("home"));
    auto c = core::config::NewWithOpts({core::config::WithFolders(dir.Path("home"), dir.Path("config"))});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    conf = *c;
    store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    opts.logger = core::logs::Slog(rec);
    opts.opener = opener;
    opts.webURL = "https://app.example.test/web";
    opts.helpURL = "https://help.example.test/desktop";
    opts.logDir = dir.Path("logs");
    opts.binding = binding;
    loginItem.path = dir.Path("autostart/quorvane.desktop");
    opts.loginItem = [this] { return base::Result<autostart::Autostart>(loginItem); };
    opts.newTerminal = [this](const std::string& endpoint) -> base::Result<std::string> {
      terminals.Send(endpoint).Ignore();
      return std::string("http://localhost:9/secret-path?type=local");
    };
  }
  ~Misc() { cancel(); }

  // The whole lower part of the menu, as Menu builds it.
  void Build(std::shared_ptr<action::UIKeeper> keeper = nullptr, std::shared_ptr<updates::Checker> checker = nullptr) {
    subs.push_back(OpenWebTerminal(bar, ctx, store, opts));
    subs.push_back(OpenDashboard(bar, ctx, store, opts));
    Preferences(bar, ctx, keeper, conf, store, checker, opts);
    subs.push_back(Download(bar, ctx, checker, store, opts));
    Help(bar, ctx, store, opts);
    bar.AddSeparator();
    Quit(bar, ctx, keeper, store);
    Apply(core::keeper::InitAction(), nullptr);
  }

  ::testing::support::TempDir dir{"ui_misc_test"};
  std::pair<base::Context, base::CancelFunc> c = base::WithCancel(base::Background());
  base::Context ctx = c.first;
  base::CancelFunc cancel = c.second;
  menubar::Menu bar;
  std::shared_ptr<core::config::Config> conf;
  std::shared_ptr<core::state::Store> store;
  std::shared_ptr<core::logs::RecordingHandler> rec = std::make_shared<core::logs::RecordingHandler>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingBinding> binding = std::make_shared<RecordingBinding>();
  autostart::Autostart loginItem = autostart::NewFor("/opt/Quorvane Desktop/bin/q&d", autostart::Format::kDesktopEntry);
  base::Chan<std::string> terminals = base::MakeChan<std::string>(4);
  MiscOptions opts;
};

TEST(MiscSection, VisibleItemsInEachState) {
  Misc m;
  m.loginItem.path = m.dir.Path("autostart/quorvane.desktop");
  m.Build();
  const base::Context ctx = base::Background();
  const std::string prefs =
      "Preferences\n  [ ] Enable reusable containers\n  [ ] Launch on system start-up\n  Show logs...\n"
      "  --- (disabled)\n  Reset\n";
  const std::string tail = "Get help...\n----\nExit {Exit the application}\n";
  auto lower = [&] {
    std::string s = m.bar.Snapshot();
    return s.substr(s.find('\n', s.find('\n') + 1) + 1);  // without the icon and tooltip lines
  };

  m.Apply(core::keeper::InitAction(), std::make_shared<action::UnauthenticatedState>(ctx));
  EXPECT_EQ(lower(), prefs + tail);
  m.Apply(action::SignInAction{}, std::make_shared<action::AuthenticatingState>(ctx));
  EXPECT_EQ(lower(), prefs + tail);

  // A user account sees the dashboard once signed in; the terminal only while the agent runs.
  m.store->SaveAuthInfo(std::string(core::token::kUserTokenPrefix), Signed("user"));
  m.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(ctx));
  EXPECT_EQ(lower(), "Open dashboard...\n" + prefs + tail);
  m.Apply(action::StartedAction{}, std::make_shared<action::RunningState>(ctx, nullptr));
  EXPECT_EQ(lower(), "Open terminal...\nOpen dashboard...\n" + prefs + tail);

  // A service account never sees it.
  m.store->SaveAuthInfo("qxc_svc_", Signed("service"));
  m.Apply(action::DisableAction{}, std::make_shared<action::DisabledState>(ctx));
  EXPECT_EQ(lower(), prefs + tail);
}

TEST(MiscSection, DashboardAddress) {
  struct Case {
    std::string web, account;
    std::optional<base::Time> last;
    std::string path, query;  // the query without ua, which follows last_login
  } cases[] = {
      {"https://app.example.test", "acme", base::ParseRFC3339("2024-03-05T10:11:12.75+02:00").value(),
       "/accounts/acme/dashboard", "iid={iid}&last_login=2024-03-05T08%3A11%3A12Z"},
      {"https://app.example.test", "", std::nullopt, "/dashboard", "iid={iid}"},
      {"https://app.example.test/base/", "", std::nullopt, "/base/dashboard", "iid={iid}"},
      // A context is one segment, never a step up.
      {"https://app.example.test", "a/../b", std::nullopt, "/accounts/a%2F..%2Fb/dashboard", "iid={iid}"},
      {"https://app.example.test", "..", std::nullopt, "/dashboard", "iid={iid}"},
      // The address's own query stays, among the sorted keys.
      {"https://app.example.test?utm=menu", "", std::nullopt, "/dashboard", "iid={iid}"},
  };
  for (const auto& c : cases) {
    ::testing::support::TempDir dir{"ui_misc_dashboard"};
    auto store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    if (!c.account.empty()) store->SaveAccountContext(c.account);
    if (c.last) store->SaveLastLogin(*c.last);
    auto link = dashboardLink(c.web, *store);
    ASSERT_TRUE(link) << link.error().Message();
    std::string query = c.query;
    query.replace(query.find("{iid}"), 5, base::url::QueryEscape(store->InstallationID()));
    query += "&ua=" + base::url::QueryEscape(core::version::UserAgent());
    if (c.web.find("utm=") != std::string::npos) query += "&utm=menu";
    EXPECT_EQ(*link, "https://app.example.test" + c.path + "?" + query) << c.web << " " << c.account;
  }
  ::testing::support::TempDir dir{"ui_misc_dashboard"};
  auto store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
  EXPECT_FALSE(dashboardLink("https://app.example.test:x", *store));
}

TEST(MiscSection, DashboardClickOpensTheSortedAddressAndFailuresAreLogged) {
  Misc m;
  m.store->SaveAuthInfo(std::string(core::token::kUserTokenPrefix), Signed("user"));
  m.store->SaveAccountContext("acme");
  m.store->SaveLastLogin(base::ParseRFC3339("2024-03-05T08:11:12Z").value());
  m.Build();
  m.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(base::Background()));

  Click(m.bar, "Open dashboard...");
  const std::string url = m.opener->Next();
  const std::string prefix = "https://app.example.test/web/accounts/acme/dashboard?iid=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const auto iid = url.find("iid="), last = url.find("&last_login=2024-03-05T08%3A11%3A12Z"),
             ua = url.find("&ua=");
  EXPECT_NE(last, std::string::npos) << url;
  EXPECT_NE(ua, std::string::npos) << url;
  EXPECT_TRUE(iid < last && last < ua) << url;
  EXPECT_EQ(url.substr(iid + 4, last - iid - 4), base::url::QueryEscape(m.store->InstallationID()));

  // Help goes to its own address; an opener that cannot start is only logged.
  Click(m.bar, "Get help...");
  EXPECT_EQ(m.opener->Next(), "https://help.example.test/desktop");
  m.opener->fail = base::New("no opener");
  Click(m.bar, "Open dashboard...");
  m.opener->Next();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : m.rec->Records())
      if (r.message == "Cannot open dashboard") return true;
    return false;
  }));
}

TEST(MiscSection, TerminalOpensTheAgentsShellWithoutLoggingItsAddress) {
  Misc m;
  m.store->SaveEndpoint("tcp://127.0.0.1:41234");
  m.Build();
  m.Apply(action::StartedAction{}, std::make_shared<action::RunningState>(base::Background(), nullptr));
  Click(m.bar, "Open terminal...");
  auto endpoint = m.terminals.Recv();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(*endpoint, "tcp://127.0.0.1:41234");
  EXPECT_EQ(m.opener->Next(), "http://localhost:9/secret-path?type=local");
  for (const auto& r : m.rec->Records()) {
    for (const auto& a : r.attrs) EXPECT_EQ(a.value.Text().find("secret-path"), std::string::npos) << r.message;
  }
}

TEST(Preferences, ReuseFlagFollowsClicksAndAFailedSaveLeavesTheCheckbox) {
  Misc m("quorvane.reuse.enable=true\n");
  m.Build();
  const std::string props = m.dir.Path("home/.quorvane.properties");
  EXPECT_NE(m.bar.Snapshot().find("[x] Enable reusable containers"), std::string::npos);
  Click(m.bar, "Enable reusable containers");
  ASSERT_TRUE(Eventually([&] { return !m.bar.Item(IdOf(m.bar, "Enable reusable containers")).Checked(); }));
  EXPECT_NE(ReadFile(props).find("quorvane.reuse.enable = false"), std::string::npos) << ReadFile(props);
  EXPECT_EQ(m.conf->LoadReuseFlag(), std::make_pair(false, true));

  m.conf->MarkAsReadOnly();
  Click(m.bar, "Enable reusable containers");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : m.rec->Records())
      if (r.message == "Cannot save the reusability flag") return true;
    return false;
  }));
  EXPECT_FALSE(m.bar.Item(IdOf(m.bar, "Enable reusable containers")).Checked());
}

TEST(Preferences, LoginItemFollowsClicksAndTheStoredPreference) {
  Misc m;
  m.loginItem.path = m.dir.Path("autostart/quorvane.desktop");
  auto keeper = action::NewUIKeeper(m.opts.logger);
  m.Build(keeper);
  m.store->EnableAutostart(false);
  const std::string box = "Launch on system start-up";

  Click(m.bar, box);
  ASSERT_TRUE(Eventually([&] { return m.bar.Item(IdOf(m.bar, box)).Checked(); }));
  EXPECT_TRUE(m.loginItem.IsEnabled());
  EXPECT_TRUE(m.store->State().AutostartEnabled);
  EXPECT_NE(ReadFile(m.loginItem.path).find("q&d"), std::string::npos);
  Click(m.bar, box);
  ASSERT_TRUE(Eventually([&] { return !m.bar.Item(IdOf(m.bar, box)).Checked(); }));
  EXPECT_FALSE(fs::exists(m.loginItem.path));
  EXPECT_FALSE(m.store->State().AutostartEnabled);

  // Every start brings the login item in line with the stored preference.
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  base::Go([k = keeper, kctx = kctx] { k->Run(std::make_shared<action::CleanupState>(kctx)); });
  m.store->EnableAutostart(true);
  ASSERT_TRUE(keeper->Submit(action::StartAction{.keeper = keeper}));
  ASSERT_TRUE(Eventually([&] { return m.loginItem.IsEnabled() && m.bar.Item(IdOf(m.bar, box)).Checked(); }));
  kcancel();
  keeper->Done().Recv();
}

TEST(Preferences, ALoginItemThatCannotBeWrittenDisablesItsEntry) {
  Misc m;
  // The entry's folder would have to be a regular file.
  m.dir.Write("blocked", "x");
  m.loginItem.path = m.dir.Path("blocked/quorvane.desktop");
  m.Build();
  m.store->EnableAutostart(false);
  Click(m.bar, "Launch on system start-up");
  const std::string retitled = "Launch on system start-up (see logs)";
  ASSERT_TRUE(Eventually([&] { return IdOf(m.bar, retitled) != 0; })) << m.bar.Snapshot(true);
  const auto st = m.bar.Item(IdOf(m.bar, retitled)).State();
  EXPECT_TRUE(st.disabled);
  EXPECT_FALSE(st.checked);
  EXPECT_FALSE(m.store->State().AutostartEnabled);
}

TEST(Preferences, LogsAndUpdateEntriesFollowTheirSettings) {
  {
    Misc m;
    m.opts.logDir = "";
    m.opts.loginItem = [] { return base::Result<autostart::Autostart>(base::New("no executable path")); };
    m.Build();
    // No login item: no entry. No channel: no update check.
    EXPECT_NE(m.bar.Snapshot().find("Preferences\n  [ ] Enable reusable containers\n  Failed to init logs dir "
                                    "(disabled)\n  --- (disabled)\n  Reset\nGet help..."),
              std::string::npos)
        << m.bar.Snapshot();
    EXPECT_EQ(m.bar.Snapshot().find("Check for updates"), std::string::npos);
  }
  Misc m("update.channel=beta\n");
  m.loginItem.path = m.dir.Path("autostart/quorvane.desktop");
  auto [cctx, ccancel] = base::WithCancel(base::Background());
  auto checker = updates::NewChecker(cctx, {}, "http://127.0.0.1:1/versions", "", "beta");
  m.Build(nullptr, checker);
  EXPECT_NE(m.bar.Snapshot().find("  Reset\n  Check for updates\n"), std::string::npos) << m.bar.Snapshot();
  Click(m.bar, "Check for updates");
  EXPECT_TRUE(m.binding->checks.Recv());
  Click(m.bar, "Show logs...");
  EXPECT_EQ(m.opener->Next(), m.dir.Path("logs"));
  ccancel();
  checker->Done().Recv();
}

TEST(MiscSection, NewVersionItemShowsOnceAnUpdateIsKnown) {
  // A stand-in versions endpoint that knows of a newer version.
  auto endpoint = testing::httptest::TestServer::StartTCP(
      base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(R"({"latest":"1.25.0"})").error().Ignore();
      }));
  ASSERT_TRUE(endpoint.ok());
  Misc m;
  auto [cctx, ccancel] = base::WithCancel(base::Background());
  auto fetched = base::MakeChan<bool>(4);
  auto checker = updates::NewChecker(cctx, {}, (*endpoint)->URL() + "/versions", "", "",
                                     {.current = "1.24.0", .mode = "desktop", .binding = m.binding});
  checker->OnChange([fetched](bool available) { (void)fetched.TrySend(available); });
  m.Build(nullptr, checker);
  const std::string title = "\u273D New version available...";
  m.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(base::Background()));
  EXPECT_EQ(m.bar.Snapshot().find(title), std::string::npos);

  ASSERT_TRUE(Eventually([&] {
    checker->Trigger();  // dropped while the checker's task is not waiting yet
    std::optional<bool> got;
    return fetched.TryRecv(&got) && got && *got;
  }));
  // The next call shows it, and no later state hides it.
  m.Apply(action::StartAction{}, std::make_shared<action::StartingState>(base::Background(), [] {}, "start_1"));
  EXPECT_NE(m.bar.Snapshot().find("Preferences"), std::string::npos);
  EXPECT_NE(m.bar.Snapshot().find(title + "\nGet help..."), std::string::npos) << m.bar.Snapshot();
  m.Apply(action::SignOutAction{}, std::make_shared<action::UnauthenticatedState>(base::Background()));
  EXPECT_NE(m.bar.Snapshot().find(title), std::string::npos);

  // Its click asks the binding, without a fetch of its own.
  Click(m.bar, title);
  EXPECT_TRUE(m.binding->checks.Recv());
  ccancel();
  checker->Done().Recv();
}

// The symbolic links lead out of the program's folders; a reset removes the
// links it names and nothing they point at, nor anything it does not name.
TEST(Reset, SignsOutPurgesOnlyNamedFilesAndStartsASignIn) {
  Misc m;
  const std::string outside = m.dir.Write("outside/keep.properties", "cloud.token=theirs\n");
  const std::string outsideUser = m.dir.Write("outside/user.properties", "# theirs\nquorvane.reuse.enable=true\n");
  fs::create_directories(m.dir.Path("outside/folder"));
  m.dir.Write("outside/folder/data", "data");
  fs::create_directories(m.dir.Path("config"));
  fs::create_symlink(outside, m.dir.Path("config/cloud.properties"));
  fs::create_symlink(m.dir.Path("outside/folder"), m.dir.Path("config/services"));
  fs::create_symlink(outsideUser, m.dir.Path("home/.quorvane.properties"));
  m.dir.Write("config/desktop.toml", "# mine\n");
  auto c = core::config::NewWithOpts({core::config::WithFolders(m.dir.Path("home"), m.dir.Path("config"))});
  ASSERT_TRUE(c.ok());
  m.conf = *c;
  m.store->SaveAuthInfo("qxc_svc_", Signed("service"));
  m.store->SaveAccountContext("acme");

  auto keeper = action::NewUIKeeper(m.opts.logger);
  auto opened = base::MakeChan<std::string>(4);
  auto services = std::make_shared<action::Services>();
  services->logger = m.opts.logger;
  services->tokenSettings.auth_url = "http://127.0.0.1:1";
  services->tokenSettings.web_url = "http://127.0.0.1:1";
  services->tokenSettings.api_url = "http://127.0.0.1:1";
  services->tokenSettings.callback_port = 0;
  services->openURL = [opened](const std::string& url) {
    (void)opened.TrySend(url);
    return base::Error();
  };
  m.opts.services = services;
  auto states = base::MakeChan<std::string>(64);
  keeper->Subscribe([states](const Action&, const action::UIStatePtr&, const action::UIStatePtr& next) {
    if (next) (void)states.TrySend(core::keeper::TypeName(typeid(*next)));
  });
  m.Build(keeper);
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  base::Go([k = keeper, kctx = kctx] { k->Run(std::make_shared<action::DisabledState>(kctx)); });

  Click(m.bar, "Reset");
  std::vector<std::string> seen;
  ASSERT_TRUE(Eventually([&] {
    std::optional<std::string> s;
    while (states.TryRecv(&s) && s) seen.push_back(*s);
    return !seen.empty() && seen.back().find("AuthenticatingState") != std::string::npos;
  })) << ::testing::PrintToString(seen);
  EXPECT_NE(::testing::PrintToString(seen).find("UnauthenticatedState"), std::string::npos);
  // The sign-in has started: its page would open.
  auto page = opened.Recv();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rfind("http://127.0.0.1:1", 0), 0u) << *page;

  EXPECT_FALSE(fs::exists(fs::symlink_status(m.dir.Path("config/cloud.properties"))));
  EXPECT_EQ(ReadFile(outside), "cloud.token=theirs\n");
  EXPECT_EQ(ReadFile(outsideUser), "# theirs\nquorvane.reuse.enable=true\n");
  EXPECT_TRUE(fs::is_symlink(m.dir.Path("home/.quorvane.properties")));
  EXPECT_EQ(ReadFile(m.dir.Path("outside/folder/data")), "data");
  EXPECT_TRUE(fs::is_symlink(m.dir.Path("config/services")));
  EXPECT_EQ(ReadFile(m.dir.Path("config/desktop.toml")), "# mine\n");
  const auto st = m.store->State();
  EXPECT_TRUE(st.CloudToken.empty());
  EXPECT_TRUE(st.AccountContext.empty());
  EXPECT_TRUE(st.AutostartEnabled);
  kcancel();
  keeper->Done().Recv();
}

TEST(MiscSection, ExitSubmitsTheExitAction) {
  Misc m;
  auto keeper = action::NewUIKeeper(m.opts.logger);
  auto cleanup = base::MakeChan<base::Unit>(1);
  keeper->Subscribe([cleanup](const Action& a, const action::UIStatePtr&, const action::UIStatePtr& next) {
    if (a.Is<action::ExitAction>() && dynamic_cast<const action::CleanupState*>(next.get()))
      (void)cleanup.TrySend(base::Unit{});
  });
  m.Build(keeper);
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  base::Go([k = keeper, kctx = kctx] { k->Run(std::make_shared<action::DisabledState>(kctx)); });
  Click(m.bar, "Exit");
  bool done = false;
  base::Select(base::OnRecv(cleanup, [&](base::Unit, bool ok) { done = ok; }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  EXPECT_TRUE(done);
  kcancel();
  keeper->Done().Recv();
}

// The built program under a display and a session bus of its own: the tray
// exports the menu over the bus (dbusmenu), where the tests read it and
// click it as a panel does.
namespace shellprogram {

struct Child {
  pid_t pid = -1;
  int Wait(base::Duration limit) {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void Spawn(Child& c, const std::vector<std::string>& env, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv{const_cast<char*>(QV_DESKTOP_PROGRAM), nullptr}, envp;
  // A sanitizer build's options and suppressions hold for the program too.
  std::vector<std::string> all = env;
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = ::getenv(name)) all.push_back(std::string(name) + "=" + v);
  for (auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&c.pid, QV_DESKTOP_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
}

constexpr char kMenuPath[] = "/org/ayatana/NotificationItem/quorvane_desktop/Menu";

using Shown = ::testing::xsession::TrayMenu::Item;

// The built program under a display and a private session bus, with the
// recording notification service on that bus and the cloud's stand-ins;
// its menu is read and clicked over the bus, as a panel does.
class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xs = ::testing::xsession::Xvfb::Start();
    ASSERT_TRUE(xs.ok()) << xs.error().Message();
    x = std::move(*xs);
    auto b = ::testing::xsession::SessionBus::Start();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    bus = std::move(*b);
    auto r = ::testing::notifications::Recorder::Start(bus->Address(), {.capabilities = {"body"}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    recorder = std::move(*r);
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    GError* gerr = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        bus->Address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerr);
    ASSERT_TRUE(conn) << (gerr ? gerr->message : "");
  }
  void TearDown() override {
    Stop();
    if (conn) g_object_unref(conn);
  }

  // Interrupts the program, if it runs, and waits for its end.
  void Stop() {
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGINT);
    EXPECT_NE(child.Wait(60s), -1) << Log();
  }

  // Starts the program on the cloud's stand-ins, with the token, the
  // properties added to the stand-ins' and the environment added to the
  // usual (a PATH given there comes first).
  void Start(const std::string& token, const std::string& props, const std::vector<std::string>& env) {
    dir.Write("home/.quorvane.properties", "cloud.discovery.endpoint=" + peers->leases->DiscoveryURL() + "\n" +
                                               "cloud.telemetry.endpoint=" + peers->leases->TelemetryURL() + "\n" +
                                               "update.endpoints.versions=http://127.0.0.1:1/versions\n" +
                                               "qx.host=tcp://127.0.0.1:0\n" + props);
    std::vector<std::string> all = env;
    for (const std::string& v : std::vector<std::string>{
             "HOME=" + dir.Path("home"),
             "PATH=/usr/bin:/bin",
             "XDG_CACHE_HOME=" + dir.Path("home/.cache"),
             "XDG_CONFIG_HOME=" + dir.Path("home/.config"),
             "DISPLAY=" + x->Display(),
             "GDK_BACKEND=x11",
             "NO_AT_BRIDGE=1",
             "DBUS_SESSION_BUS_ADDRESS=" + bus->Address(),
             "QX_CLOUD_TOKEN=" + token,
         }) {
      const std::string key = v.substr(0, v.find('=') + 1);
      if (std::none_of(all.begin(), all.end(), [&](const std::string& e) { return e.rfind(key, 0) == 0; }))
        all.push_back(v);
    }
    for (auto& v : peers->ProgramEnv()) all.push_back(std::move(v));
    Spawn(child, all, log);
    ASSERT_GT(child.pid, 0);
    auto t = ::testing::xsession::TrayMenu::Connect(bus->Address(), child.pid);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tray = std::move(*t);
  }

  std::string Log() const { return ReadFile(log); }

  Shown Item(const std::string& label) { return tray ? tray->Find(label) : Shown{}; }

  // Clicks the item as a panel does; the error's text, or "".
  std::string Click(const std::string& label) { return tray ? tray->Click(label) : "no program"; }

  std::unique_ptr<::testing::xsession::Xvfb> x;
  std::unique_ptr<::testing::xsession::SessionBus> bus;
  std::unique_ptr<::testing::notifications::Recorder> recorder;
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  ::testing::support::TempDir dir{"ui_shell_program"};
  const std::string log = dir.Path("out.log");
  std::unique_ptr<::testing::xsession::TrayMenu> tray;
  GDBusConnection* conn = nullptr;  // for the calls a panel makes beside reading and clicking
  Child child;
};

// A click on "Exit" delivered over the bus, as a panel delivers it, ends
// the program through the exit path.
TEST_F(ShellProgram, ExitItemEndsTheProgram) {
  Start(peers->ServiceToken("rt-exit", "svc|exit"), "", {"QX_DESKTOP_DEFAULT_RUNTIME=qxc"});
  EXPECT_TRUE(Eventually([&] { return Item("Exit").found; }, 60s)) << Log();
  ASSERT_TRUE(Item("Exit").found) << Log();
  // The agent runs before the click, so the exit path stops it too.
  ASSERT_TRUE(Eventually([&] { return Log().find("Agent process listening") != std::string::npos; }, 60s)) << Log();

  // A loaded machine may answer the click late, or the program may be
  // gone before its answer is read: the program's end is what is checked,
  // the call's failure only explains a program that did not end.
  const std::string click = Click("Exit");
  const int status = child.Wait(60s);
  const std::string text = (click.empty() ? "" : "the click's call failed: " + click + "\n") + Log();
  ASSERT_NE(status, -1) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("ExitAction"), std::string::npos) << text;
  EXPECT_NE(text.find("Agent process stopped"), std::string::npos) << text;
  EXPECT_NE(text.find("Finished cleanup"), std::string::npos) << text;
}

// On a local engine (the stand-in engine behind a CLI context): the tray's
// menu opens as a panel opens it, "Freeze containers shutdown" is ticked
// there, a test run's stop goes through the agent, and the freeze notice
// reaches the notification service.
TEST_F(ShellProgram, TheTraysMenuOpensAndTheFreezeNoticeReachesTheNotificationService) {
  auto srv = ::testing::engineserver::Server::StartUnix();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto engine = ::testing::engineserver::Engine::Install(**srv);
  const std::string id = engine->AddContainer({.name = "db",
                                               .image = "postgres:16",
                                               .labels = {{"org.quorvane", "true"}},
                                               .state = "running",
                                               .created = 1700000000});
  // The user's engine: a CLI context of its own, the current one.
  {
    namespace store = engine::cli::context::store;
    auto contexts = store::New(dir.Path("home/.velkor/contexts"), store::DefaultContextStoreConfig());
    ASSERT_FALSE(contexts.CreateOrUpdate(
        {.Name = "standin",
         .Metadata = store::Any::Of(store::VelkorContext{.Description = "stand-in"}),
         .Endpoints = {{"velkor", store::Any::Of(store::EndpointMetaBase{.Host = (*srv)->Host()})}}}));
    dir.Write("home/.velkor/config.json", "{\"currentContext\": \"standin\"}");
  }
  Start(peers->ServiceToken("rt-tray", "svc|tray"), "", {"QX_DESKTOP_DEFAULT_RUNTIME=standin"});
  auto call = [&](const char* method, GVariant* args) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, tray->Name().c_str(), kMenuPath, "com.canonical.dbusmenu",
                                              method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
    std::string why = r ? "" : (e ? e->message : "no answer");
    if (r) g_variant_unref(r);
    if (e) g_error_free(e);
    return why;
  };
  // Running on the local engine: the containers section has its rows.
  int freezeID = -1, rowID = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        freezeID = tray->Id("Freeze containers shutdown");
        rowID = tray->Id("Containers (1)");
        return freezeID >= 0 && rowID >= 0;
      },
      90s))
      << Log();
  // The menu opens as a panel opens it: about to show, then opened.
  EXPECT_EQ(call("AboutToShow", g_variant_new("(i)", 0)), "");
  EXPECT_EQ(call("Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u)), "");
  EXPECT_EQ(call("Event", g_variant_new("(isvu)", freezeID, "clicked", g_variant_new_int32(0), 0u)), "");
  // Ticked: the panel would show it so.
  ASSERT_TRUE(Eventually(
      [&] {
        GVariant* r = g_dbus_connection_call_sync(conn, tray->Name().c_str(), kMenuPath, "com.canonical.dbusmenu",
                                                  "GetProperty", g_variant_new("(is)", freezeID, "toggle-state"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        const bool on = g_variant_is_of_type(v, G_VARIANT_TYPE_INT32) && g_variant_get_int32(v) == 1;
        g_variant_unref(v);
        g_variant_unref(r);
        return on;
      },
      30s))
      << Log();

  // A test run's stop, through the agent.
  const re2::RE2 listening(R"(Agent process listening address=(\S+))");
  std::string addr;
  ASSERT_TRUE(re2::RE2::PartialMatch(Log(), listening, &addr)) << Log();
  auto client = engine::client::NewClientWithOpts({engine::client::WithHost(addr)});
  ASSERT_TRUE(client.ok());
  base::Go([c = *client, id] { (void)c->ContainerStop(base::Background(), id, {}); });
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 60s);
  EXPECT_FALSE(recorder->WaitFor(wctx, 1)) << Log();
  wcancel();
  auto got = recorder->Notifications();
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(got[0].app_name, "Quorvane Desktop");
  EXPECT_NE(got[0].body.find("is frozen"), std::string::npos) << got[0].summary << ": " << got[0].body;
  EXPECT_EQ(engine->Containers()[0].state, "running") << "the stop is held";
  Stop();  // while its engine still serves
}


// With the cloud as the default runtime, a lease the service denies stops
// the agent: the menu then offers the start again and its status line says
// why, where before it kept the items of an agent that had ended.
TEST_F(ShellProgram, ADeniedLeaseLeavesTheMenuOfAStoppedAgent) {
  peers->leases->AddZone("eu-1");
  std::vector<::testing::leaseservice::Answer> denied(
      8, {.status = 402, .body = R"({"title":"Payment Required","details":{"reason":"QUOTA"}})"});
  peers->leases->Script("POST", peers->leases->LeasePath("eu-1"), denied);
  Start(peers->ServiceToken("rt-deny", "svc|deny"), "", {"QX_DESKTOP_DEFAULT_RUNTIME=qxc"});
  const re2::RE2 listening(R"(Agent process listening address=(\S+))");
  std::string addr;
  // The call comes once the shell has switched the agent to the cloud: a
  // call before the switch is ended by it.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string t = Log();
        return re2::RE2::PartialMatch(t, listening, &addr) && t.find("Stored chosen runtime") != std::string::npos;
      },
      90s))
      << Log();
  // A call that needs a worker.
  auto client = engine::client::NewClientWithOpts({engine::client::WithHost(addr)});
  ASSERT_TRUE(client.ok());
  base::Go([c = *client] {
    engine::api::types::container::Config config;
    config.Image = "postgres";
    (void)c->ContainerCreate(base::Background(), &config, nullptr, nullptr, nullptr, "db");
  });
  // Stopped after a failure: the start item offers a restart, and the
  // status line gives the service's reason.
  Shown restart, status;
  EXPECT_TRUE(Eventually(
      [&] {
        restart = Item("\u26A0\uFE0E Restart");
        status = Item("Service quota exceeded");
        return restart.visible && status.visible;
      },
      90s))
      << "restart item found " << restart.found << " shown " << restart.visible << ", status line found "
      << status.found << " shown " << status.visible << "\n"
      << Log();
  EXPECT_TRUE(restart.enabled);
  EXPECT_FALSE(Item("Starting... (cancel)").visible);
  // The denial also reaches the user as a notification.
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_FALSE(recorder->WaitFor(wctx, 1)) << Log();
  wcancel();
  auto got = recorder->Notifications();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].summary, "Service Quota Exceeded");
}

// The cloud as the saved runtime fails as one without zones does: the
// tray's status line names the cause, "Containers running locally" can be
// opened, and a local engine chosen there is the restart's runtime. Before,
// the item was disabled and the restart went back to the failing cloud.
TEST_F(ShellProgram, AfterTheCloudFailedALocalEngineChosenInTheTrayIsTheRestartsRuntime) {
  auto srv = ::testing::engineserver::Server::StartUnix();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto engine = ::testing::engineserver::Engine::Install(**srv);
  const std::string id = engine->AddContainer(
      {.name = "db", .image = "postgres:16", .labels = {{"org.quorvane", "true"}}, .state = "running"});
  {
    namespace store = engine::cli::context::store;
    auto contexts = store::New(dir.Path("home/.velkor/contexts"), store::DefaultContextStoreConfig());
    ASSERT_FALSE(contexts.CreateOrUpdate(
        {.Name = "standin",
         .Metadata = store::Any::Of(store::VelkorContext{.Description = "stand-in"}),
         .Endpoints = {{"velkor", store::Any::Of(store::EndpointMetaBase{.Host = (*srv)->Host()})}}}));
  }
  // No zone is offered: the cloud cannot be used.
  Start(peers->ServiceToken("rt-nozone", "svc|nozone"), "", {"QX_DESKTOP_DEFAULT_RUNTIME=qxc"});
  const re2::RE2 listening(R"(Agent process listening address=(\S+))");
  std::string addr;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string t = Log();
        return re2::RE2::PartialMatch(t, listening, &addr) && t.find("Stored chosen runtime") != std::string::npos;
      },
      90s))
      << Log();
  auto client = engine::client::NewClientWithOpts({engine::client::WithHost(addr)});
  ASSERT_TRUE(client.ok());
  base::Go([c = *client] {
    engine::api::types::container::Config config;
    config.Image = "postgres";
    (void)c->ContainerCreate(base::Background(), &config, nullptr, nullptr, nullptr, "db");
  });
  Shown restart, status, local;
  EXPECT_TRUE(Eventually(
      [&] {
        restart = Item("\u26A0\uFE0E Restart");
        status = Item("Quorvane Cloud could not be used: no zones available");
        return restart.visible && status.visible;
      },
      90s))
      << "restart item shown " << restart.visible << ", status line shown " << status.visible << "\n"
      << Log();
  local = Item("Containers running locally");
  ASSERT_TRUE(local.visible && local.enabled) << "the local runtimes cannot be opened\n" << Log();

  const std::string item = "standin (" + (*srv)->Host() + ")";
  ASSERT_TRUE(Eventually([&] { return Item(item).visible; }, 30s)) << Log();
  ASSERT_EQ(Click(item), "");
  ASSERT_TRUE(Eventually([&] { return Log().find("Stored chosen runtime component=store name=standin type=local") != std::string::npos; },
                         30s))
      << Log();
  ASSERT_EQ(Click("\u26A0\uFE0E Restart"), "");
  // The restart runs on the engine chosen: its container is listed.
  EXPECT_TRUE(Eventually([&] { return Item("Containers (1)").visible; }, 90s)) << Log();
  EXPECT_TRUE(re2::RE2::PartialMatch(Log(), R"(Runtime switch host=\S+ name=standin runtime=local)")) << Log();
  Stop();  // while its engine still serves
}

// The desktop's opener, as the shell wires it into the menu, with an
// xdg-open that fails: each item that opens something says so in the log,
// at its level and with the opener's words. Before, a started opener
// counted as a success whatever it then did.
TEST_F(ShellProgram, AnOpenerThatFailsIsReportedByEachItem) {
  dir.Write("bin/xdg-open", "#!/bin/sh\necho 'no method available' >&2\nexit 3\n");
  ASSERT_EQ(::chmod(dir.Path("bin/xdg-open").c_str(), 0755), 0);
  // A user's sign-in: the dashboard item is not for service accounts.
  Start(peers->UserToken("rt-open", "user|open"), "cloud.logs.verbose=true\n",
        {"PATH=" + dir.Path("bin") + ":/usr/bin:/bin", "QX_DESKTOP_DEFAULT_RUNTIME=qxc"});
  ASSERT_TRUE(Eventually([&] { return Item("Open terminal...").visible && Item("Open dashboard...").visible; }, 90s))
      << Log();
  struct Case {
    std::string item, level, line;
  };
  for (const auto& c : std::vector<Case>{
           {"Open terminal...", "ERR", "Failed to open terminal in a browser"},
           {"Open dashboard...", "WRN", "Cannot open dashboard"},
           {"Get help...", "DBG", "Cannot open help"},
       }) {
    ASSERT_EQ(Click(c.item), "") << c.item;
    const re2::RE2 want(c.level + " " + RE2::QuoteMeta(c.line) + R"( err="?xdg-open: no method available: exit status 3)");
    EXPECT_TRUE(Eventually([&] { return re2::RE2::PartialMatch(Log(), want); }, 60s)) << c.item << "\n" << Log();
  }
}

}  // namespace shellprogram

}  // namespace
}  // namespace desktop::ui
