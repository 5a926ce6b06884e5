// The tray under a display of the test's own (Xvfb) with a private session
// bus: the GTK menu built from the model, read back from its widgets.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"
#include "desktop/pkg/menubar/clipboard.h"
#include "desktop/pkg/menubar/gtk_tray.h"
#include "desktop/pkg/menubar/loop.h"
#include "desktop/pkg/menubar/menu.h"
#include "testing/xsession/xsession.h"

namespace desktop::menubar {
namespace {

// The display and bus of the test program (GTK opens its display once per
// process and cannot move to another); a test fails when they cannot start.
#define NEED_SESSION()                                                   \
  do {                                                                   \
    auto display_err = testing::xsession::UseSharedDisplay();            \
    ASSERT_FALSE(display_err) << display_err.Message();                  \
    auto bus_err = testing::xsession::UseSharedBus();                    \
    ASSERT_FALSE(bus_err) << bus_err.Message();                          \
  } while (false)

// The items of a GtkMenu as the model would list them, read from the widgets.
void ReadWidgets(GtkWidget* menu, uint32_t parent, uint32_t& next, std::vector<ItemState>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    ItemState s{.id = next++, .parent = parent};
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      s.kind = ItemKind::kSeparator;
    } else {
      s.kind = GTK_IS_CHECK_MENU_ITEM(w) ? ItemKind::kCheckbox : ItemKind::kItem;
      s.title = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (s.kind == ItemKind::kCheckbox) s.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
      if (gchar* tip = gtk_widget_get_tooltip_text(w)) {
        s.tooltip = tip;
        g_free(tip);
      }
    }
    s.disabled = !gtk_widget_get_sensitive(w);
    s.hidden = !gtk_widget_get_visible(w);
    out.push_back(s);
    if (GTK_IS_MENU_ITEM(w)) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) ReadWidgets(sub, s.id, next, out);
    }
  }
  g_list_free(children);
}

// The tray's widgets in the model's snapshot format (with hidden items).
std::string WidgetSnapshot(gtk::Tray& tray) {
  std::vector<ItemState> items;
  uint32_t next = 1;
  ReadWidgets(tray.TopMenu(), 0, next, items);
  const gchar* title = app_indicator_get_title(tray.Indicator());
  return FormatSnapshot(tray.AppliedIcon(), title ? title : "", items, true);
}

// The widget with the label, anywhere in the menu.
GtkWidget* FindWidget(GtkWidget* menu, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(w) || GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
    const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (text && label == text) found = w;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)); sub && !found) found = FindWidget(sub, label);
  }
  g_list_free(children);
  return found;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A small grey PNG, enough for the indicator to have an icon file.
const unsigned char kPNGBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x04, 0x00, 0x00, 0x00, 0xb5, 0xfa, 0x37, 0xea, 0x00, 0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x70, 0xf8, 0x8f, 0x1f, 0x32, 0x8c, 0x2a, 0x18, 0x49, 0x0a, 0x00, 0xad, 0xc8, 0x3f, 0x10, 0xbf, 0x31, 0xed, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kPNG(reinterpret_cast<const char*>(kPNGBytes), sizeof kPNGBytes);

// What the ready hook saw, checked on the main thread once the loop ended.
struct Seen {
  base::Error err;
  std::string model_first, widgets_first;
  std::string model_changed, widgets_changed;
  bool exit_clicked = false;
  bool toggled_in_model = false;
  std::string widgets_after_toggle, model_after_toggle;
  std::string screenshot;
  std::string icon_file;
  std::string clipboard;
};

TEST(Tray, ShowsTheModelFollowsItsChangesAndDeliversClicks) {
  NEED_SESSION();
  Menu menu;
  menu.SetTemplateIcon("question-mark", kPNG);
  menu.SetTooltip("Quorvane Desktop");
  MenuItem title = menu.AddMenuItem("Quorvane Desktop v1.2.3");
  title.Disable();
  MenuItem authorizing = menu.AddMenuItem("Authorizing...");
  authorizing.Hide();
  menu.AddSeparator();
  MenuItem local = menu.AddMenuItemCheckbox("Containers running locally", "", false);
  MenuItem embedded = local.AddSubMenuItemCheckbox("Embedded Runtime (Experimental)", "", true);
  embedded.AddSubMenuItem("Open logs...");
  embedded.AddSubMenuItem("Factory reset");
  MenuItem freeze = menu.AddMenuItemCheckbox("Freeze containers shutdown", "", false);
  menu.AddSeparator();
  MenuItem exit = menu.AddMenuItem("Exit", "Exit the application");

  // Click tasks as the shell's sections run them.
  auto exit_clicks = base::MakeChan<base::Unit>(1);
  base::Go([=] {
    if (exit.ClickedCh().Recv()) (void)exit_clicks.Send(base::Unit{});
  });
  auto freeze_clicks = base::MakeChan<base::Unit>(1);
  base::Go([=]() mutable {
    if (!freeze.ClickedCh().Recv()) return;
    freeze.Checked() ? freeze.Uncheck() : freeze.Check();
    (void)freeze_clicks.Send(base::Unit{});
  });

  Seen seen;
  bool exited = false;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(45));
  std::string artifact = std::string(QV_ARTIFACT_DIR) + "/tray-menu.png";
  std::filesystem::create_directories(QV_ARTIFACT_DIR);
  std::filesystem::remove(artifact);

  auto ready = [&] {
    auto step = [&](std::function<void(gtk::Tray&)> fn) {
      if (seen.err) return;
      seen.err = gtk::RunOnLoop(ctx, [&] { fn(*gtk::CurrentTray()); });
    };
    step([&](gtk::Tray& t) {
      seen.widgets_first = WidgetSnapshot(t);
      seen.icon_file = Slurp(t.IconPath());
    });
    seen.model_first = menu.Snapshot(true);

    // Changes from this task, as subscriptions make them.
    authorizing.Show();
    authorizing.SetTitle("Waiting for authorization... (open browser)");
    local.Check();
    local.Enable();
    embedded.Uncheck();
    embedded.SetTitle("Embedded Runtime (Started)");
    local.AddSubMenuItemCheckbox("colima (unix:///tmp/velkor.sock)", "", true).Disable();
    title.Hide();
    exit.SetTooltip("");
    menu.SetTemplateIcon("plain", kPNG + std::string("\0", 1));
    menu.SetTooltip("Quorvane Desktop (running)");
    step([&](gtk::Tray& t) { seen.widgets_changed = WidgetSnapshot(t); });
    seen.model_changed = menu.Snapshot(true);

    // A click on the widgets reaches the item's channel.
    step([&](gtk::Tray& t) { gtk_menu_item_activate(GTK_MENU_ITEM(FindWidget(t.TopMenu(), "Exit"))); });
    base::Select(base::OnRecv(exit_clicks, [&] { seen.exit_clicked = true; }), base::OnDone(ctx));
    step([&](gtk::Tray& t) {
      gtk_menu_item_activate(GTK_MENU_ITEM(FindWidget(t.TopMenu(), "Freeze containers shutdown")));
    });
    base::Select(base::OnRecv(freeze_clicks, [&] { seen.toggled_in_model = true; }), base::OnDone(ctx));
    step([&](gtk::Tray& t) { seen.widgets_after_toggle = WidgetSnapshot(t); });
    seen.model_after_toggle = menu.Snapshot(true);

    // A copy from a click task lands on the display's clipboard.
    if (!seen.err) seen.err = CopyToClipboard(ctx, "Connected to: eu-west-1 \"a\" ✓");
    step([&](gtk::Tray&) {
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      if (text) seen.clipboard = text;
      g_free(text);
    });

    // Open the menu and keep a picture of it.
    auto drawn = base::MakeChan<base::Unit>(1);
    step([&](gtk::Tray& t) {
      g_signal_connect_after(t.TopMenu(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer ch) -> gboolean {
                               (void)static_cast<base::Chan<base::Unit>*>(ch)->TrySend(base::Unit{});
                               return FALSE;
                             }),
                             &drawn);
      // No click opened it, so it is placed on the screen's root window.
      GdkRectangle at{.x = 40, .y = 40, .width = 1, .height = 1};
      gtk_menu_popup_at_rect(GTK_MENU(t.TopMenu()), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    });
    base::Select(base::OnRecv(drawn), base::OnDone(ctx));
    step([&](gtk::Tray& t) {
      GtkWidget* top = gtk_widget_get_toplevel(t.TopMenu());
      GdkWindow* win = gtk_widget_get_window(top);
      gdk_display_sync(gdk_window_get_display(win));
      GdkPixbuf* shot =
          gdk_pixbuf_get_from_window(win, 0, 0, gdk_window_get_width(win), gdk_window_get_height(win));
      if (shot && gdk_pixbuf_save(shot, artifact.c_str(), "png", nullptr, nullptr)) seen.screenshot = artifact;
      if (shot) g_object_unref(shot);
      g_signal_handlers_disconnect_by_data(t.TopMenu(), &drawn);
      gtk_menu_popdown(GTK_MENU(t.TopMenu()));
    });
    Quit();
  };
  base::Error no_tray;
  ASSERT_FALSE(menubar::Run(menu, {.ready = ready,
                          .exit = [&] { exited = true; },
                          .no_tray = [&](const base::Error& why) { no_tray = why; }}));
  ASSERT_FALSE(no_tray) << no_tray.Message();
  ASSERT_FALSE(seen.err) << seen.err.Message();
  EXPECT_TRUE(exited);

  EXPECT_EQ(seen.widgets_first, seen.model_first);
  EXPECT_EQ(seen.model_first,
            "icon: question-mark\n"
            "tooltip: Quorvane Desktop\n"
            "Quorvane Desktop v1.2.3 (disabled)\n"
            "Authorizing... (hidden)\n"
            "----\n"
            "[ ] Containers running locally\n"
            "  [x] Embedded Runtime (Experimental)\n"
            "    Open logs...\n"
            "    Factory reset\n"
            "[ ] Freeze containers shutdown\n"
            "----\n"
            "Exit {Exit the application}\n");
  EXPECT_EQ(seen.icon_file, kPNG);

  EXPECT_EQ(seen.widgets_changed, seen.model_changed);
  EXPECT_EQ(seen.model_changed,
            "icon: plain\n"
            "tooltip: Quorvane Desktop (running)\n"
            "Quorvane Desktop v1.2.3 (disabled) (hidden)\n"
            "Waiting for authorization... (open browser)\n"
            "----\n"
            "[x] Containers running locally\n"
            "  [ ] Embedded Runtime (Started)\n"
            "    Open logs...\n"
            "    Factory reset\n"
            "  [x] colima (unix:///tmp/velkor.sock) (disabled)\n"
            "[ ] Freeze containers shutdown\n"
            "----\n"
            "Exit\n");

  EXPECT_TRUE(seen.exit_clicked);
  EXPECT_TRUE(seen.toggled_in_model);
  EXPECT_TRUE(freeze.Checked());
  EXPECT_EQ(seen.widgets_after_toggle, seen.model_after_toggle);

  EXPECT_EQ(seen.clipboard, "Connected to: eu-west-1 \"a\" ✓");

  ASSERT_EQ(seen.screenshot, artifact);
  std::string png = Slurp(artifact);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(png.size(), 1000u);
}

// A section's title and its rows changed in one Update reach the widgets
// together: the loop, running in the middle of it, still shows the menu as
// it was, and the whole change after it.
TEST(Tray, AnUpdateReachesTheWidgetsAsOneStep) {
  NEED_SESSION();
  Menu menu;
  MenuItem title = menu.AddMenuItem("Containers (none)");
  MenuItem row = title.AddSubMenuItem("");
  row.Hide();
  std::string before, middle, after, model;
  base::Error err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(45));
  auto read = [&](std::string& into) {
    if (!err) err = gtk::RunOnLoop(ctx, [&] { into = WidgetSnapshot(*gtk::CurrentTray()); });
  };
  auto ready = [&] {
    read(before);
    menu.Update([&] {
      title.SetTitle("Containers (1)");
      read(middle);  // the loop runs while the update holds its changes
      row.SetTitle("0123456789ab / redis:7 (up 1 second)");
      row.Show();
      menu.AddMenuItem("Terminate all");
    });
    read(after);
    model = menu.Snapshot(true);
    Quit();
  };
  base::Error no_tray;
  ASSERT_FALSE(menubar::Run(menu, {.ready = ready, .no_tray = [&](const base::Error& why) { no_tray = why; }}));
  ASSERT_FALSE(no_tray) << no_tray.Message();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(middle, before) << "a half-made change was shown";
  EXPECT_EQ(after, model);
  EXPECT_NE(after.find("Containers (1)\n  0123456789ab / redis:7 (up 1 second)\nTerminate all\n"), std::string::npos)
      << after;
}

TEST(Tray, AQuitBeforeTheLoopEndsItAtOnceAndASecondQuitDoesNothing) {
  NEED_SESSION();
  Menu menu;
  menu.AddMenuItem("only");
  Quit();
  Quit();
  auto readies = base::MakeChan<base::Unit>(4);
  int exits = 0;
  auto hooks = [&](bool quit) {
    return Hooks{.ready =
                     [=] {
                       (void)readies.Send(base::Unit{});
                       if (quit) Quit();
                     },
                 .exit = [&] { ++exits; }};
  };
  ASSERT_FALSE(menubar::Run(menu, hooks(false)));
  EXPECT_EQ(exits, 1);
  // The loop can run again; a quit from its ready hook ends it, and the
  // quits before the first loop count for nothing here.
  ASSERT_FALSE(menubar::Run(menu, hooks(true)));
  EXPECT_EQ(exits, 2);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  int seen = 0;
  while (seen < 2 && base::Select(base::OnRecv(readies), base::OnDone(ctx)) == 0) ++seen;
  EXPECT_EQ(seen, 2) << "each loop starts its ready hook once";
}

TEST(Tray, WithoutALoopThereIsNoClipboard) {
  auto err = CopyToClipboard(base::Background(), "text");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "copy to the clipboard: no tray is shown");
}

TEST(Tray, OffTheMainThreadTheLoopRefusesToRun) {
  Menu menu;
  base::Error err;
  base::Go([&] { err = menubar::Run(menu, {}); }).Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the menu-bar loop must run on the main thread");
}

// Without a display the loop runs without a tray: the hooks run, the model
// works and Quit ends it. In a process of its own, as GTK may have opened
// the display already in this one.
[[noreturn]] void RunWithoutDisplay() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Menu menu;
  MenuItem item = menu.AddMenuItem("Exit");
  std::string why;
  bool ready_ran = false, exit_ran = false;
  auto err = menubar::Run(menu, {.ready =
                                     [&] {
                                       ready_ran = true;
                                       item.Disable();
                                       Quit();
                                     },
                                 .exit = [&] { exit_ran = true; },
                                 .no_tray = [&](const base::Error& e) { why = e.Message(); }});
  bool ok = !err && ready_ran && exit_ran && item.Disabled() &&
            why == "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::_Exit(ok ? 0 : 1);
}

TEST(TrayDeathTest, WithoutADisplayTheLoopRunsWithoutATray) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithoutDisplay(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace desktop::menubar
