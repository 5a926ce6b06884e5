// The GTK side of the tray, for loop.cpp and the tests that read its
// widgets. GTK types are only declared here; the tray's .cpp files include
// GTK itself.
//
// Tray is a Renderer: the model calls it from any task with its lock held,
// and it only queues; the queued changes are applied on the loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "desktop/pkg/menubar/menu.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;

namespace desktop::menubar::gtk {

// Opens the display with GTK on the calling thread, which then runs GTK's
// loop. Fails with the reason when no display can be opened.
[[nodiscard]] base::Error Init();

// Shared between the model's tasks (which queue) and the loop's thread
// (which applies); everything but the queue is touched on the loop's thread
// only.
class Tray final : public Renderer, public std::enable_shared_from_this<Tray> {
 public:
  // On the loop's thread after Init: builds the indicator and its menu and
  // attaches to menu.
  static std::shared_ptr<Tray> New(const Menu& menu);
  ~Tray() override;

  // On the loop's thread: detaches from the model and destroys the widgets.
  void Close();
  // On the loop's thread: applies every change queued so far.
  void Drain();

  // For tests, on the loop's thread.
  bool Closed() const { return closed_; }
  GtkWidget* TopMenu() const { return menu_widget_; }
  AppIndicator* Indicator() const { return indicator_; }
  const Icon& AppliedIcon() const { return icon_; }
  std::string IconPath() const { return icon_path_; }

  // Renderer: called with the model's lock held, from any task.
  void Reset(const MenuState& state) override;
  void ItemAdded(const ItemState& item) override;
  void ItemChanged(const ItemState& item) override;
  void IconChanged(const Icon& icon) override;
  void TooltipChanged(const std::string& tooltip) override;
  void BeginChanges() override;
  void EndChanges() override;

  // The widget's activation (a click), on the loop's thread.
  void Activated(GtkWidget* widget);

 private:
  explicit Tray(Menu menu) : menu_(std::move(menu)) {}
  void Post(std::function<void()> change);
  void ScheduleLocked();  // with mu_ held: a drain on the loop, unless one is due
  void Build(const MenuState& state);
  void AddWidget(const ItemState& item);
  void ApplyState(GtkWidget* widget, const ItemState& item);
  void ApplyIcon(const Icon& icon);
  void Clear();

  Menu menu_;

  std::mutex mu_;  // guards queue_, scheduled_, holding_ and held_
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  // Within a model's Update: its changes wait in held_ and join the queue
  // together at its end, so no drain applies a part of them.
  bool holding_ = false;
  std::deque<std::function<void()>> held_;

  // Loop thread only.
  bool closed_ = false;
  bool applying_ = false;  // set while we change widgets ourselves: their signals are not clicks
  GtkWidget* menu_widget_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<uint32_t, GtkWidget*> widgets_;
  std::map<uint32_t, GtkWidget*> submenus_;
  std::map<uint32_t, ItemState> states_;
  Icon icon_;
  std::string icon_dir_;
  std::string icon_path_;
};

// The tray of the running loop, or null (no loop, or no display).
std::shared_ptr<Tray> CurrentTray();
void SetCurrentTray(std::shared_ptr<Tray> tray);

// Runs fn on the loop's thread once the changes queued so far have been
// applied, and waits until it has run. Fails when ctx ends first (fn then
// never runs) or when no loop with a tray runs.
[[nodiscard]] base::Error RunOnLoop(const base::Context& ctx, std::function<void()> fn);

}  // namespace desktop::menubar::gtk
