/*
 * Keeps the tray indicator and its menu in step with the model. A change reported by the model is
 * queued under mu_ as a closure holding a copy of the new state, and a source on the loop runs
 * Drain, which applies the batch to the widgets. Clicks travel the other way, from a widget's
 * signal through Activated to the model. Init must succeed before Tray::New, and Close must
 * release the widgets, as the destructor removes only the icon folder. RunOnLoop lets other tasks
 * run work on the loop through the current tray.
 */
#include "desktop/pkg/menubar/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "base/chan.h"
#include "base/crypto.h"
#include "base/fs.h"

namespace desktop::menubar::gtk {

namespace {

constexpr const char* kIdKey = "qv-menu-item-id";
constexpr const char* kIndicatorID = "quorvane-desktop";

std::mutex current_mu;  // guards current
std::shared_ptr<Tray> current;

// Holds no reference to the tray: Clear disconnects these handlers, found by this same pointer,
// before it destroys the widgets.
void OnActivate(GtkMenuItem* widget, gpointer tray) { static_cast<Tray*>(tray)->Activated(GTK_WIDGET(widget)); }

// A private folder for the icon files the indicator reads by name.
std::string MakeIconDir() {
  const char* runtime = g_get_user_runtime_dir();
  std::string tmpl = std::string(runtime && *runtime ? runtime : "/tmp") + "/quorvane-desktop-tray.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    tmpl = "/tmp/quorvane-desktop-tray.XXXXXX";
    // With an empty result New sets no theme path and ApplyIcon returns early, so the menu is
    // still built, only without an icon.
    if (::mkdtemp(tmpl.data()) == nullptr) return "";
  }
  return tmpl;
}

}  // namespace

base::Error Init() {
  static std::atomic<bool> done{false};
  if (done) return {};
  const char* x11 = ::getenv("DISPLAY");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return base::New("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Errorf("cannot open display {}", x11 ? x11 : wayland);
  }
  done = true;
  return {};
}

std::shared_ptr<Tray> Tray::New(const Menu& menu) {
  std::shared_ptr<Tray> tray(new Tray(menu));
  tray->icon_dir_ = MakeIconDir();
  tray->menu_widget_ = gtk_menu_new();
  // Turns the floating reference into one the tray owns, so the pointer stays valid until Close
  // destroys the widget and drops it.
  g_object_ref_sink(tray->menu_widget_);
  tray->indicator_ = app_indicator_new(kIndicatorID, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->icon_dir_.empty()) {
    app_indicator_set_icon_theme_path(tray->indicator_, tray->icon_dir_.c_str());
    // The library's status-icon fallback scans the default theme's search
    // path for this folder and reads past the list's end when it is absent.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_dir_.c_str());
  }
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_widget_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  menu.Attach(tray);
  // Build what the model holds now at once, so the menu is complete before
  // the loop runs its first iteration.
  tray->Drain();
  return tray;
}

Tray::~Tray() {
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

void Tray::Close() {
  menu_.Detach(shared_from_this());
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    held_.clear();
  }
  // A drain still due on the loop now drops its batch, which would otherwise use the indicator and
  // widgets released below.
  closed_ = true;
  Clear();
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_widget_ != nullptr) {
    gtk_widget_destroy(menu_widget_);
    g_object_unref(menu_widget_);
    menu_widget_ = nullptr;
  }
}

void Tray::BeginChanges() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void Tray::EndChanges() {
  std::lock_guard lock(mu_);
  holding_ = false;
  if (held_.empty()) return;
  for (auto& change : held_) queue_.push_back(std::move(change));
  held_.clear();
  ScheduleLocked();
}

void Tray::Post(std::function<void()> change) {
  std::lock_guard lock(mu_);
  if (holding_) {
    held_.push_back(std::move(change));
    return;
  }
  queue_.push_back(std::move(change));
  ScheduleLocked();
}

void Tray::ScheduleLocked() {
  // One source serves the whole queue: three posts before the loop's next turn add one source, and
  // Drain resets the flag under the same lock that takes the batch, so a later post adds another.
  if (scheduled_) return;
  scheduled_ = true;
  // The idle source holds the tray until it has run.
  auto* self = new std::weak_ptr<Tray>(weak_from_this());
  // The weak pointer is locked only when the source runs: with the tray gone nothing is drained,
  // and the destroy notify frees the holder either way.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto tray = static_cast<std::weak_ptr<Tray>*>(data)->lock()) tray->Drain();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::weak_ptr<Tray>*>(data); });
}

void Tray::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Taken out in one step so the changes run without mu_; the model's tasks can go on queueing
    // while GTK works.
    batch.swap(queue_);
    scheduled_ = false;
  }
  if (closed_) return;
  for (auto& change : batch) change();
}

void Tray::Reset(const MenuState& state) {
  Post([this, state] { Build(state); });
}
void Tray::ItemAdded(const ItemState& item) {
  Post([this, item] { AddWidget(item); });
}
void Tray::ItemChanged(const ItemState& item) {
  Post([this, item] {
    auto it = widgets_.find(item.id);
    if (it != widgets_.end()) ApplyState(it->second, item);
  });
}
void Tray::IconChanged(const Icon& icon) {
  Post([this, icon] { ApplyIcon(icon); });
}
void Tray::TooltipChanged(const std::string& tooltip) {
  Post([this, tooltip] { app_indicator_set_title(indicator_, tooltip.c_str()); });
}

void Tray::Clear() {
  for (auto& [id, w] : widgets_) g_signal_handlers_disconnect_by_data(w, this);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_widget_));
  for (GList* l = children; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
  widgets_.clear();
  submenus_.clear();
  states_.clear();
}

void Tray::Build(const MenuState& state) {
  Clear();
  // Parents have to come before their children here, since AddWidget drops an item whose parent
  // has no widget yet.
  for (const auto& item : state.items) AddWidget(item);
  ApplyIcon(state.icon);
  app_indicator_set_title(indicator_, state.tooltip.c_str());
}

void Tray::AddWidget(const ItemState& item) {
  GtkWidget* parent_menu = menu_widget_;
  if (item.parent != 0) {
    auto sub = submenus_.find(item.parent);
    // For items 8 and 9 under parent 3, item 8 creates the submenu on widget 3 and stores it as
    // submenus_[3]; item 9 finds it there.
    if (sub == submenus_.end()) {
      auto parent = widgets_.find(item.parent);
      if (parent == widgets_.end()) return;
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(parent->second), submenu);
      sub = submenus_.emplace(item.parent, submenu).first;
    }
    parent_menu = sub->second;
  }
  GtkWidget* w = nullptr;
  switch (item.kind) {
    case ItemKind::kSeparator:
      w = gtk_separator_menu_item_new();
      break;
    case ItemKind::kCheckbox:
      w = gtk_check_menu_item_new_with_label(item.title.c_str());
      break;
    case ItemKind::kItem:
      w = gtk_menu_item_new_with_label(item.title.c_str());
      break;
  }
  g_object_set_data(G_OBJECT(w), kIdKey, GUINT_TO_POINTER(item.id));
  if (item.kind != ItemKind::kSeparator) g_signal_connect(w, "activate", G_CALLBACK(OnActivate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(parent_menu), w);
  widgets_[item.id] = w;
  // A new GTK widget starts hidden, so this call is also what makes it show.
  ApplyState(w, item);
}

void Tray::ApplyState(GtkWidget* w, const ItemState& item) {
  // Changing a check mark emits the same activate signal as a click; the flag makes Activated
  // ignore it.
  applying_ = true;
  states_[item.id] = item;
  if (item.kind != ItemKind::kSeparator) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.title.c_str());
    gtk_widget_set_tooltip_text(w, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
  }
  if (item.kind == ItemKind::kCheckbox) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
  gtk_widget_set_sensitive(w, !item.disabled);
  gtk_widget_set_visible(w, !item.hidden);
  applying_ = false;
}

void Tray::ApplyIcon(const Icon& icon) {
  if (icon == icon_ || icon_dir_.empty()) return;
  icon_ = icon;
  if (icon.png.empty()) return;
  // Indicator hosts cache icons by name: a new image gets a new name.
  std::string name = "quorvane-desktop-" + base::SHA256Hex(icon.png).substr(0, 16);
  std::string path = icon_dir_ + "/" + name + ".png";
  // The file is complete before the indicator hears its name, which it looks up in the folder New
  // put on the theme path.
  if (base::fs::WriteFileAtomic(path, icon.png, 0600)) return;
  icon_path_ = path;
  app_indicator_set_icon_full(indicator_, name.c_str(), icon.name.c_str());
}

void Tray::Activated(GtkWidget* w) {
  if (applying_ || closed_) return;
  uint32_t id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), kIdKey));
  // Opening a submenu is no click.
  if (submenus_.contains(id)) return;
  menu_.Click(id);
  // GTK has flipped a check item by itself; the model decides its check
  // mark, and a handler that flips it sends its own change.
  auto st = states_.find(id);
  // A change the handler makes is only queued, so states_ still holds the mark from before the
  // click: an unchecked item that GTK has just ticked is unticked here, and ticked again by the
  // drain if the model says so.
  if (st != states_.end() && st->second.kind == ItemKind::kCheckbox) ApplyState(w, st->second);
}

std::shared_ptr<Tray> CurrentTray() {
  std::lock_guard lock(current_mu);
  return current;
}

void SetCurrentTray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(current_mu);
  current = std::move(tray);
}

// Not for the loop's own thread: it would block here, unable to run the source it waits for, until
// ctx ends.
base::Error RunOnLoop(const base::Context& ctx, std::function<void()> fn) {
  auto tray = CurrentTray();
  if (!tray) return base::New("no tray is shown");
  struct Job {
    std::weak_ptr<Tray> tray;
    std::mutex mu;  // guards fn: held while it runs, and by a caller that gives up
    std::function<void()> fn;
    base::Chan<base::Unit> done = base::MakeChan<base::Unit>(1);
  };
  auto job = std::make_shared<Job>();
  job->tray = tray;
  job->fn = std::move(fn);
  // The source has its own reference to the job, so a caller that gives up can return while the
  // source is still pending.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& job = *static_cast<std::shared_ptr<Job>*>(data);
        std::lock_guard lock(job->mu);
        // A job whose caller gave up, or left over from a loop that has
        // ended, runs nothing.
        auto tray = job->tray.lock();
        if (!job->fn || !tray || tray->Closed()) return G_SOURCE_REMOVE;
        tray->Drain();
        job->fn();
        // An empty fn tells a caller whose ctx ended during the run that the work was done; it
        // gets mu only after this and returns no error.
        job->fn = nullptr;
        (void)job->done.TrySend(base::Unit{});
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  base::Error err;
  base::Select(base::OnRecv(job->done), base::OnDone(ctx, [&] {
                 std::lock_guard lock(job->mu);
                 // It may have run just now; otherwise it never will.
                 if (job->fn) {
                   job->fn = nullptr;
                   err = base::Wrap(ctx.Err(), "wait for the tray's loop");
                 }
               }));
  return err;
}

}  // namespace desktop::menubar::gtk
