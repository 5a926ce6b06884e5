// The header section as the model (and, under Xvfb, as the tray's widgets) shows it in each UI state, and the click
// tasks: a click while the item's handler runs is dropped.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <chrono>
#include <thread>

#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/profile.h"
#include "base/chan.h"
#include "base/context.h"
#include "desktop/pkg/menubar/gtk_tray.h"
#include "desktop/pkg/menubar/loop.h"
#include "desktop/pkg/ui/menu.h"
#include "desktop/pkg/ui/sections_test.h"
#include "testing/xsession/xsession.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::keeper::Action;

// Keeps the usage events that would have been posted.
class RecordingSender : public core::reporting::AnalyticsSender {
 public:
  // Stands in for the network: the body goes to the test through the channel and the caller is
  // told that the post succeeded.
  base::Result<core::reporting::SenderAnswer> Post(const base::Context&, const std::string&, const std::string&,
                                                   std::string body) override {
    bodies.Send(std::move(body)).Ignore();
    return core::reporting::SenderAnswer{200, "1"};
  }
  // Buffered, so a click task can deliver its event without waiting for the test to read it.
  base::Chan<std::string> bodies = base::MakeChan<std::string>(16);
};

// Builds the header in the same order as Menu does, so the snapshots list the items as the
// application shows them. The store is a real one in a temporary folder, and the keeper is null
// because the tests feed states through Apply instead.
struct Header : FedSections {
  Header() {
    core::reporting::SetAnalyticsSettings({});  // no usage events
    store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    subs.push_back(Global(bar, nullptr));
    TitleAndVersion(bar);
    // Records the address in place of opening a browser. TrySend does not block, so a click task
    // cannot hang here once the four slots are full.
    subs.push_back(Authorizing(bar, ctx, store, {}, [this](const std::string& url) {
      opened.TrySend(url);
      return base::Error();
    }));
    subs.push_back(UserInfo(bar, ctx, nullptr, store));
    subs.push_back(SignIn(bar, ctx, nullptr, store));
    subs.push_back(AuthorizationError(bar));
    bar.AddSeparator();
    // The keeper's first call, before any state.
    Apply(core::keeper::InitAction(), nullptr);
  }
  // Ends the click tasks started with ctx; without this they would go on waiting after the test.
  ~Header() { cancel(); }


  ::testing::support::TempDir dir{"ui_menu_test"};
  // Must stay above ctx and cancel, which are initialised from it in declaration order.
  std::pair<base::Context, base::CancelFunc> c = base::WithCancel(base::Background());
  base::Context ctx = c.first;
  base::CancelFunc cancel = c.second;
  menubar::Menu bar;
  std::shared_ptr<core::state::Store> store;
  base::Chan<std::string> opened = base::MakeChan<std::string>(4);
};

// The snapshot lines below follow the menu listing: the title, then in
// each state only the items the state shows.
TEST(HeaderSection, VisibleTreeInEachState) {
  Header h;
  const base::Context ctx = base::Background();
  const std::string title = "Quorvane Desktop v1.24.0 (disabled)\n";

  // The first real state: signed out, so the sign-in item is the one entry shown below the title.
  h.Apply(core::keeper::InitAction(), std::make_shared<action::UnauthenticatedState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(),
            "icon: question-mark\ntooltip: Quorvane Desktop\n" + title + "\u26A0\uFE0E Sign in...\n----\n");

  // Authenticating hides the sign-in item, but the waiting line needs an address and so appears
  // with the BrowserFlowStartedAction that follows.
  h.Apply(action::SignInAction{}, std::make_shared<action::AuthenticatingState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title + "----\n");

  h.Apply(action::BrowserFlowStartedAction{"http://127.0.0.1:9/authorize"},
          std::make_shared<action::AuthenticatingState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title +
                                  "Waiting for authorization... (open browser)\n----\n");

  // A sign-in that failed.
  h.Apply(action::FailAction{.err = base::New("sign in refused")},
          std::make_shared<action::UnauthenticatedState>(ctx));
  // The state is the same as in the first step, yet the icon is a warning: Global looks at the
  // FailAction before it looks at the state.
  EXPECT_EQ(h.bar.Snapshot(), "icon: warning\ntooltip: Quorvane Desktop\n" + title +
                                  "\u26A0\uFE0E Sign in...\nAuthorization failed - please sign in again (disabled)\n----\n");

  // The next action that is not a failure clears both the warning icon and the failure line. No
  // profile is stored yet, hence the bare "Authorized".
  h.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(),
            "icon: question-mark\ntooltip: Quorvane Desktop\n" + title + "Authorized\n  Use another account...\n----\n");

  // A stored profile and organization are read afresh on each state.
  core::token::WithProfile profile;
  profile.AccountType = "service";
  profile.Name = "ci";
  profile.Sub = "svc|1";
  core::oauth2::Token token;
  token.RefreshToken = "rt";
  // The profile travels inside the token as an extra value, which is where the account item finds
  // it after SaveAuthInfo.
  token = token.WithExtra({{core::token::kProfileExtra, profile}});
  h.store->SaveAuthInfo("qxc_svc_", token);
  core::state::Organization org;
  org.Name = "Acme";
  org.Enabled = true;
  h.store->SaveOrganization(org);
  // Nothing tells the menu that the store has changed; the new account and organization titles
  // appear because this state change makes the section read the store again.
  h.Apply(action::StartAction{}, std::make_shared<action::StartingState>(ctx, [] {}, "start_1"));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title +
                                  "ci (service)\n  Acme (disabled)\n  Use another account...\n----\n");

  // CleanupState is none of the states that Global handles, so the question mark from the step
  // before stays.
  h.Apply(action::ExitAction{}, std::make_shared<action::CleanupState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title +
                                  "ci (service)\n  Acme (disabled)\n  Use another account...\n----\n");
}

// The first two errors are wrapped before they are sent, so the title has to be chosen by looking
// through the chain and not at the outermost error. An error of no known kind gets the general
// title.
TEST(HeaderSection, FailureTitleByCause) {
  const base::Context ctx = base::Background();
  struct Case {
    base::Error err;
    std::string title;
  } cases[] = {
      {base::Wrap(base::Error(std::make_shared<core::token::BrowserAuthorizationTimeoutError>(std::chrono::minutes(20))),
                  "sign in"),
       "Browser flow authorization timeout - please sign in again"},
      {base::Wrap(agent::ErrTokenReset(), "agent"), "Cloud Token expired - please sign in again"},
      {base::New("refused"), "Authorization failed - please sign in again"},
  };
  for (const auto& c : cases) {
    // A fresh menu for each case, so that a title left from the case before cannot satisfy the
    // search.
    Header h;
    h.Apply(core::keeper::InitAction(), std::make_shared<action::UnauthenticatedState>(ctx));
    h.Apply(action::FailAction{.err = c.err}, std::make_shared<action::UnauthenticatedState>(ctx));
    // The search text spans two lines, which also checks that the failure line sits directly below
    // the sign-in item and is disabled.
    EXPECT_NE(h.bar.Snapshot().find("\u26A0\uFE0E Sign in...\n" + c.title + " (disabled)\n"), std::string::npos)
        << h.bar.Snapshot();
    // Signing in again hides it; signing out later does not show it.
    h.Apply(action::SignInAction{}, std::make_shared<action::AuthenticatingState>(ctx));
    EXPECT_EQ(h.bar.Snapshot().find(c.title), std::string::npos);
    // Goes through a full sign-in and sign-out: the last state is UnauthenticatedState again, but
    // it was reached by SignOutAction, so the old failure must not come back.
    h.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(ctx));
    h.Apply(action::SignOutAction{}, std::make_shared<action::UnauthenticatedState>(ctx));
    EXPECT_EQ(h.bar.Snapshot().find(c.title), std::string::npos);
  }
}

// A name that is empty or merely repeats the email gives "Authorized", and the "service" type adds
// its suffix to whichever text was chosen. So an empty name with type "service" gives "Authorized
// (service)".
TEST(HeaderSection, AccountText) {
  struct Case {
    std::string name, email, type, want;
  } cases[] = {
      {"", "a@b.c", "user", "Authorized"},
      {"a@b.c", "a@b.c", "user", "Authorized"},
      {"Ada", "a@b.c", "user", "Ada"},
      {"ci", "", "service", "ci (service)"},
      {"", "", "service", "Authorized (service)"},
  };
  for (const auto& c : cases) {
    core::token::WithProfile p;
    p.Name = c.name;
    p.Email = c.email;
    p.AccountType = c.type;
    EXPECT_EQ(formatUserInfo(p), c.want) << c.name;
  }
}

TEST(HeaderSection, AuthorizingItemOpensTheLatestAddress) {
  Header h;
  const base::Context ctx = base::Background();
  h.Apply(action::SignInAction{}, std::make_shared<action::AuthenticatingState>(ctx));
  // Two addresses in a row: the item must open the second, which shows that a later flow replaces
  // the address of an earlier one.
  h.Apply(action::BrowserFlowStartedAction{"http://127.0.0.1:9/a"}, std::make_shared<action::AuthenticatingState>(ctx));
  h.Apply(action::BrowserFlowStartedAction{"http://127.0.0.1:9/b"}, std::make_shared<action::AuthenticatingState>(ctx));
  // Zero serves as "not found", which the assertion below relies on.
  uint32_t id = 0;
  for (const auto& it : h.bar.State().items)
    if (it.title == "Waiting for authorization... (open browser)") id = it.id;
  ASSERT_NE(id, 0u);
  std::string got;
  // A click is dropped while the click task is not yet waiting, so it is repeated: up to 500 tries
  // at 10 ms, or about five seconds.
  for (int i = 0; i < 500 && got.empty(); i++) {
    h.bar.Click(id);
    std::optional<std::string> v;
    if (h.opened.TryRecv(&v) && v) got = *v;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, "http://127.0.0.1:9/b");
}

// Two channels steer the handler: entered tells the test that the handler is running, and release
// lets it return. Between the two, the test knows that the click task is busy.
TEST(ClickTask, ClickWhileBusyIsDroppedAndEachHandledClickSendsItsEvent) {
  auto sender = std::make_shared<RecordingSender>();
  // The recording sender takes the events, so the host given here is not contacted.
  core::reporting::SetAnalyticsSettings({.token = "t", .host = "http://127.0.0.1:1", .sender = sender});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  menubar::Menu bar;
  auto item = bar.AddMenuItemCheckbox("Item", "", false);
  auto entered = base::MakeChan<base::Unit>(8);
  // Unbuffered, so the handler stays in Recv until the test sends.
  auto release = base::MakeChan<base::Unit>();
  std::atomic<int> runs{0};
  create(
      ctx, item,
      [&](menubar::MenuItem it) {
        runs++;
        it.Check();  // the event carries the flags as the handler left them
        entered.Send(base::Unit{}).Ignore();
        release.Recv();
      },
      "item", "iid_test");
  // The click task waits for its first click.
  bool taken = false;
  // Click answers true once the task has taken the click, so the loop ends after exactly one
  // accepted click. It allows 1000 tries at 5 ms, about five seconds, for the task to start.
  for (int i = 0; i < 1000 && !taken; i++) {
    taken = bar.Click(item.ID());
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(taken);
  // Waits until the handler is really inside; the two refused clicks below prove something just
  // because of this.
  ASSERT_TRUE(entered.Recv());
  // Busy: nobody takes the next clicks.
  EXPECT_FALSE(bar.Click(item.ID()));
  EXPECT_FALSE(bar.Click(item.ID()));
  release.Send(base::Unit{}).Ignore();
  // The event is sent after the handler returns, so it can arrive only after the release above.
  auto body = sender->bodies.Recv();
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("quorvane_desktop_menu_item_clicked"), std::string::npos) << *body;
  EXPECT_NE(body->find("item"), std::string::npos) << *body;
  // The item starts unchecked and enabled and the handler ticks it, so the body should carry a
  // true flag.
  EXPECT_NE(body->find("true"), std::string::npos) << *body;
  // Free again once the handler and the usage event are done.
  taken = false;
  for (int i = 0; i < 1000 && !taken; i++) {
    taken = bar.Click(item.ID());
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(taken);
  ASSERT_TRUE(entered.Recv());
  release.Send(base::Unit{}).Ignore();
  // Four clicks were aimed at the item in its two free and two busy moments; a count of 2 shows
  // that the busy ones were not queued for later.
  EXPECT_EQ(runs.load(), 2);
  // The second event is awaited first, so that the check for a surplus event does not run ahead of
  // it.
  EXPECT_TRUE(sender->bodies.Recv());
  std::optional<std::string> extra;
  EXPECT_FALSE(sender->bodies.TryRecv(&extra) && extra) << "one event per handled click";
  cancel();
  // The settings outlive this test, so they are cleared to keep later tests from posting to this
  // sender.
  core::reporting::SetAnalyticsSettings({});
}

using menubar::ItemKind;
using menubar::ItemState;
namespace gtk = menubar::gtk;

// The items of a GtkMenu as the model would list them, read from the widgets.
void ReadWidgets(GtkWidget* menu, uint32_t parent, uint32_t& next, std::vector<ItemState>& out) {
  // GTK returns a new list whose widgets still belong to the menu, so g_list_free below releases
  // the list alone.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // Numbers go out depth first, a parent before its children: item A with one child, followed by
    // item B, gets 1, 2 and 3. Numbering starts at 1, which leaves 0 to mean the top level as
    // parent.
    ItemState s{.id = next++, .parent = parent};
    // Tested first because a separator is itself a kind of GtkMenuItem and would otherwise be read
    // as an ordinary item.
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      s.kind = ItemKind::kSeparator;
    } else {
      s.kind = GTK_IS_CHECK_MENU_ITEM(w) ? ItemKind::kCheckbox : ItemKind::kItem;
      s.title = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (s.kind == ItemKind::kCheckbox) s.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    }
    // These two calls read the widget's own flags, not those of its ancestors. An entry below a
    // hidden parent is therefore not marked hidden itself, which matches how the model lists it.
    s.disabled = !gtk_widget_get_sensitive(w);
    s.hidden = !gtk_widget_get_visible(w);
    out.push_back(s);
    if (GTK_IS_MENU_ITEM(w)) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) ReadWidgets(sub, s.id, next, out);
    }
  }
  g_list_free(children);
}

// Must run on the GTK loop, since it reads live widgets. It uses the model's own formatter, so the
// two texts can be compared directly.
std::string WidgetSnapshot(gtk::Tray& tray) {
  std::vector<ItemState> items;
  uint32_t next = 1;
  ReadWidgets(tray.TopMenu(), 0, next, items);
  // GTK may hand back null when no title is set, and a std::string must not be built from null.
  const gchar* title = app_indicator_get_title(tray.Indicator());
  return menubar::FormatSnapshot(tray.AppliedIcon(), title ? title : "", items, true);
}

// Searches depth first and returns the first match, or null when no label fits. Labels are
// compared whole.
GtkWidget* FindWidget(GtkWidget* menu, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // Separators carry no label, so they are passed over.
    if (!GTK_IS_MENU_ITEM(w) || GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
    const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (text && label == text) found = w;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)); sub && !found) found = FindWidget(sub, label);
  }
  g_list_free(children);
  return found;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HeaderTray, WidgetsFollowTheModelAndAWidgetClickReachesTheClickTask) {
  // The display and the session bus must be up before the tray starts: GTK needs the first and the
  // indicator the second.
  auto display_err = ::testing::xsession::UseSharedDisplay();
  ASSERT_FALSE(display_err) << display_err.Message();
  auto bus_err = ::testing::xsession::UseSharedBus();
  ASSERT_FALSE(bus_err) << bus_err.Message();

  Header h;
  auto sender = std::make_shared<RecordingSender>();
  // Comes after Header, whose constructor clears the analytics settings.
  core::reporting::SetAnalyticsSettings({.token = "t", .host = "http://127.0.0.1:1", .sender = sender});
  const base::Context sctx = base::Background();
  h.Apply(core::keeper::InitAction(), std::make_shared<action::UnauthenticatedState>(sctx));

  // The callbacks just collect results here and the checks follow after Run: a gtest ASSERT inside
  // a lambda would leave the lambda, not the test.
  struct {
    base::Error err;
    std::string model, widgets, model_running, widgets_running, screenshot, event;
  } seen;
  // One limit for the whole run; the waits below hang on this context, so a stuck loop ends the
  // test instead of blocking it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(45));
  const std::string artifact = std::string(QV_ARTIFACT_DIR) + "/header-menu.png";
  std::filesystem::create_directories(QV_ARTIFACT_DIR);
  // Removes the picture of an earlier run, so the file read at the end must come from this one.
  std::filesystem::remove(artifact);

  auto ready = [&] {
    // Runs fn on the GTK loop, where widgets may be touched. After the first error later steps do
    // nothing, so seen.err keeps the original cause.
    auto step = [&](std::function<void(gtk::Tray&)> fn) {
      if (seen.err) return;
      seen.err = gtk::RunOnLoop(ctx, [&] { fn(*gtk::CurrentTray()); });
    };
    step([&](gtk::Tray& t) { seen.widgets = WidgetSnapshot(t); });
    seen.model = h.bar.Snapshot(true);
    // A click on the sign-in widget reaches its click task, whose usage
    // event follows the handler. The task may not wait yet: try until taken.
    for (int i = 0; i < 200 && seen.event.empty() && !seen.err; i++) {
      step([&](gtk::Tray& t) {
        // Activating the widget raises the same signal as a user's click, so the path from widget
        // to model to click task is covered.
        gtk_menu_item_activate(GTK_MENU_ITEM(FindWidget(t.TopMenu(), "\u26A0\uFE0E Sign in...")));
      });
      std::optional<std::string> body;
      base::Select(base::OnRecv(sender->bodies, [&](std::string b, bool ok) {
                     // Waits at most 100 ms for the event before clicking again; 200 rounds make
                     // about 20 seconds, well inside the 45-second limit.
                     if (ok) seen.event = b;
                   }),
                   base::OnDone(base::WithTimeout(ctx, std::chrono::milliseconds(100)).first));
    }
    // Changes the state while the tray is up, so the second pair of snapshots covers live updates
    // and not just the first build of the widgets.
    h.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(sctx));
    step([&](gtk::Tray& t) { seen.widgets_running = WidgetSnapshot(t); });
    seen.model_running = h.bar.Snapshot(true);

    // One slot is enough: the menu may be drawn several times, and TrySend drops the surplus
    // signals without blocking the loop.
    auto drawn = base::MakeChan<base::Unit>(1);
    step([&](gtk::Tray& t) {
      // Connected after the default handler, so the menu's contents are painted when the signal
      // arrives. The unary plus turns the lambda into the plain function pointer that G_CALLBACK
      // can cast.
      g_signal_connect_after(t.TopMenu(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer ch) -> gboolean {
                               (void)static_cast<base::Chan<base::Unit>*>(ch)->TrySend(base::Unit{});
                               // FALSE lets the draw signal go on to other handlers.
                               return FALSE;
                             }),
                             &drawn);
      // A fixed one-pixel anchor on the root window, since there is no pointer event to place the
      // menu by.
      GdkRectangle at{.x = 40, .y = 40, .width = 1, .height = 1};
      gtk_menu_popup_at_rect(GTK_MENU(t.TopMenu()), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    });
    // The menu must have been drawn at least once before its window is captured.
    base::Select(base::OnRecv(drawn), base::OnDone(ctx));
    step([&](gtk::Tray& t) {
      // A popped-up menu lives in a toplevel window of its own, and that is the window to capture.
      GtkWidget* top = gtk_widget_get_toplevel(t.TopMenu());
      GdkWindow* win = gtk_widget_get_window(top);
      // Waits until the display server has handled the pending requests, so the capture sees the
      // finished drawing.
      gdk_display_sync(gdk_window_get_display(win));
      GdkPixbuf* shot =
          gdk_pixbuf_get_from_window(win, 0, 0, gdk_window_get_width(win), gdk_window_get_height(win));
      if (shot && gdk_pixbuf_save(shot, artifact.c_str(), "png", nullptr, nullptr)) seen.screenshot = artifact;
      if (shot) g_object_unref(shot);
      // The handler points at drawn, a local variable of ready; a later draw would otherwise use
      // it after its lifetime.
      g_signal_handlers_disconnect_by_data(t.TopMenu(), &drawn);
      gtk_menu_popdown(GTK_MENU(t.TopMenu()));
    });
    // Ends the loop, which lets the Run call below return.
    menubar::Quit();
  };
  base::Error no_tray;
  // Run can succeed without a tray, so the reason is kept and checked separately.
  ASSERT_FALSE(menubar::Run(h.bar, {.ready = ready, .exit = {}, .no_tray = [&](const base::Error& why) {
                                      no_tray = why;
                                    }}));
  core::reporting::SetAnalyticsSettings({});
  ASSERT_FALSE(no_tray) << no_tray.Message();
  ASSERT_FALSE(seen.err) << seen.err.Message();

  EXPECT_EQ(seen.widgets, seen.model);
  // The full listing includes hidden items. The blank title is the organization entry with nothing
  // stored, and "Use another account..." is not marked hidden although its parent is.
  EXPECT_EQ(seen.model,
            "icon: question-mark\ntooltip: Quorvane Desktop\n"
            "Quorvane Desktop v1.24.0 (disabled)\n"
            "Authorizing... (disabled) (hidden)\n"
            "Authorized (hidden)\n"
            "   (disabled) (hidden)\n"
            "  Use another account...\n"
            "\u26A0\uFE0E Sign in...\n"
            "Authorization failed - please sign in again (disabled) (hidden)\n"
            "----\n");
  EXPECT_NE(seen.event.find("sign-in"), std::string::npos) << seen.event;
  EXPECT_EQ(seen.widgets_running, seen.model_running);
  EXPECT_NE(seen.model_running.find("\nAuthorized\n"), std::string::npos) << seen.model_running;
  ASSERT_EQ(seen.screenshot, artifact);
  // The eight bytes that begin each PNG file.
  EXPECT_EQ(Slurp(artifact).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace desktop::ui
