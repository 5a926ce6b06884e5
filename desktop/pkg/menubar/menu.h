// The menu of the status item, as a model: items, checkboxes, submenus and
// separators with their titles, tooltips, check marks, disabled and hidden
// flags, plus the status icon and tooltip. The tray of loop.h shows it and
// follows every change; tests read it through Snapshot.
//
//   menubar::Menu menu = menubar::Default();
//   menubar::MenuItem quit = menu.AddMenuItem("Exit", "Exit the application");
//   base::Go([=] { while (quit.ClickedCh().Recv()) handle(quit); });
//   quit.Disable();                  // the change and its redraw as one step
//
// Items are never removed; a section hides what it does not need. Item ids
// come from one process-wide counter that separators also draw from.
//
// Menu and MenuItem are handles on one shared model: any number of tasks may
// use any of them at once. One lock guards the whole model, so a change of an
// item and the queueing of its redraw are one step that excludes every other
// change; Update makes several changes one such step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"

namespace desktop::menubar {

namespace detail {
struct Core;
}

enum class ItemKind { kItem, kCheckbox, kSeparator };

// One item as the model holds it at one moment.
struct ItemState {
  uint32_t id = 0;
  uint32_t parent = 0;  // 0: a top-level item
  ItemKind kind = ItemKind::kItem;
  std::string title;
  std::string tooltip;
  bool checked = false;
  bool disabled = false;
  bool hidden = false;

  friend bool operator==(const ItemState&, const ItemState&) = default;
};

// The status icon: a PNG image and a name for logs and snapshots.
struct Icon {
  std::string name;
  std::string png;
  bool is_template = false;  // drawn in the colour of the panel where the platform can

  friend bool operator==(const Icon&, const Icon&) = default;
};

// The whole model at one moment: items in menu order (each item before its
// sub-items, siblings in the order they were added).
struct MenuState {
  Icon icon;
  std::string tooltip;
  std::vector<ItemState> items;
};

// What shows the menu (the tray). Called with the model's lock held, in the
// order of the changes: an implementation only queues the change for its
// own loop and never calls back into the model from these functions.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // The model as it is when the renderer is attached; later calls follow it.
  virtual void Reset(const MenuState& state) = 0;
  // A new item, the last of its parent's (or of the menu's) items.
  virtual void ItemAdded(const ItemState& item) = 0;
  // The item's new state, complete.
  virtual void ItemChanged(const ItemState& item) = 0;
  virtual void IconChanged(const Icon& icon) = 0;
  virtual void TooltipChanged(const std::string& tooltip) = 0;
  // Around the calls of one Menu::Update: what comes between is shown
  // together, never a part of it.
  virtual void BeginChanges() {}
  virtual void EndChanges() {}
};

class MenuItem {
 public:
  // An empty handle; using it other than with operator bool is a programming error.
  MenuItem() = default;
  explicit operator bool() const { return core_ != nullptr; }

  uint32_t ID() const { return id_; }
  // Clicks of the item: unbuffered. The tray hands a click over only to a
  // receiver already waiting; a click that finds none is dropped.
  base::Chan<base::Unit> ClickedCh() const;

  ItemState State() const;
  std::string Title() const { return State().title; }
  bool Checked() const { return State().checked; }
  bool Disabled() const { return State().disabled; }
  bool Hidden() const { return State().hidden; }
  bool Checkable() const { return State().kind == ItemKind::kCheckbox; }

  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);
  // Check marks show only on checkbox items; a plain item keeps the flag.
  void Check();
  void Uncheck();
  void Enable();
  void Disable();
  void Show();
  void Hide();

  // Sub-items: the first one turns this item into a submenu.
  MenuItem AddSubMenuItem(std::string_view title, std::string_view tooltip = "");
  MenuItem AddSubMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked);

  friend bool operator==(const MenuItem& a, const MenuItem& b) { return a.core_ == b.core_ && a.id_ == b.id_; }

 private:
  friend class Menu;
  MenuItem(std::shared_ptr<detail::Core> core, uint32_t id) : core_(std::move(core)), id_(id) {}
  template <typename F>
  void Change(F f);

  std::shared_ptr<detail::Core> core_;
  uint32_t id_ = 0;
};

class Menu {
 public:
  // A new, empty menu (tests make their own; the program uses Default()).
  Menu();

  MenuItem AddMenuItem(std::string_view title, std::string_view tooltip = "");
  MenuItem AddMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked);
  void AddSeparator();

  // The status item's icon (a template image: tinted to the panel where
  // the platform can) and tooltip.
  void SetTemplateIcon(std::string name, std::string png);
  void SetIcon(Icon icon);
  void SetTooltip(std::string_view tooltip);

  // Runs fn with the whole model held, so the changes it makes (to any
  // item of this menu, new items too) reach snapshots and the tray as one
  // step: nobody sees a title without the rows it counts. fn runs on the
  // calling task and must not wait for another task that uses the menu.
  void Update(const std::function<void()>& fn) const;

  // Delivers a click as the tray does: handed to the item's channel when a
  // receiver waits there, else dropped. Clicks of separators and of
  // disabled or hidden items are dropped too. True when it was taken.
  bool Click(uint32_t id) const;

  // The item with the id, or an empty handle.
  MenuItem Item(uint32_t id) const;
  MenuState State() const;

  // The visible tree as text, one line per item, two blanks of indent per
  // level: "----" for a separator, "[x] " or "[ ] " before a checkbox's
  // title, " (disabled)" and " {tooltip}" after it. Hidden items and their
  // sub-items are left out unless with_hidden, which marks them " (hidden)".
  // The first two lines are "icon: <name>" and "tooltip: <text>".
  std::string Snapshot(bool with_hidden = false) const;

  // Attaches the renderer (replacing any other): it gets Reset with the
  // current model, then every change. Detach stops the calls.
  void Attach(std::shared_ptr<Renderer> renderer) const;
  void Detach(const std::shared_ptr<Renderer>& renderer) const;

  friend bool operator==(const Menu& a, const Menu& b) { return a.core_ == b.core_; }

 private:
  friend class MenuItem;
  std::shared_ptr<detail::Core> core_;
};

// The process-wide menu that the program builds and the tray shows.
Menu Default();

// The snapshot format of Menu::Snapshot for a list in menu order, so that
// what a tray shows can be written the same way and compared.
std::string FormatSnapshot(const Icon& icon, const std::string& tooltip, const std::vector<ItemState>& items,
                           bool with_hidden = false);

}  // namespace desktop::menubar
