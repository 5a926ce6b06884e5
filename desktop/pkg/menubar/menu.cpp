/*
 * Keeps each menu as one shared core: a map from id to node, with lists of ids giving the order of
 * the top level and of every submenu. Handles hold the core and an id. A change is made and told
 * to the attached renderer under one lock, so the renderer hears of changes in the order the model
 * took them. Clicks travel the other way, checked under the lock but sent to the item's channel
 * after it. Nodes are never erased, so a handle's id can be looked up with at().
 */
#include "desktop/pkg/menubar/menu.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace desktop::menubar {

namespace {

// One counter for the process: ids stay unique across menus, as the
// platform's own items would be.
std::atomic<uint32_t> next_id{1};

// Relaxed order is enough, since only the uniqueness of the number matters. Counting starts at 1
// because parent 0 means the top level.
uint32_t NextID() { return next_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

namespace detail {

struct Node {
  ItemState state;
  std::vector<uint32_t> children;
  base::Chan<base::Unit> clicked;
};

struct Core {
  // Guards everything below, and orders the renderer's calls; recursive,
  // so the changes made within an Update take it again.
  mutable std::recursive_mutex mu;
  std::map<uint32_t, Node> nodes;
  std::vector<uint32_t> top;
  Icon icon;
  std::string tooltip;
  std::shared_ptr<Renderer> renderer;
  int updating = 0;  // Updates in progress on the task holding mu

  // Pre-order walk, with mu held.
  void Walk(const std::vector<uint32_t>& ids, std::vector<ItemState>& out) const {
    // The recursion ends because Add puts an item only under a parent that already exists, so no
    // cycle can form.
    for (uint32_t id : ids) {
      const Node& n = nodes.at(id);
      out.push_back(n.state);
      Walk(n.children, out);
    }
  }
  MenuState StateLocked() const {
    MenuState s{.icon = icon, .tooltip = tooltip};
    Walk(top, s.items);
    return s;
  }

  uint32_t Add(uint32_t parent, ItemKind kind, std::string_view title, std::string_view tooltip, bool checked) {
    std::lock_guard lock(mu);
    uint32_t id = NextID();
    Node n{.state = {.id = id,
                     .parent = parent,
                     .kind = kind,
                     .title = std::string(title),
                     .tooltip = std::string(tooltip),
                     .checked = checked},
           .clicked = base::MakeChan<base::Unit>()};
    if (parent == 0) {
      top.push_back(id);
    } else {
      // Throws for an unknown parent before the node is stored, so no orphan is left behind.
      nodes.at(parent).children.push_back(id);
    }
    auto [it, _] = nodes.emplace(id, std::move(n));
    if (renderer) renderer->ItemAdded(it->second.state);
    return id;
  }
};

}  // namespace detail

// MenuItem

template <typename F>
void MenuItem::Change(F f) {
  // Every item setter goes through here: the lock spans the edit, the comparison with the old copy
  // and the renderer's call. A second Disable() leaves s equal to before and stays silent.
  std::lock_guard lock(core_->mu);
  ItemState& s = core_->nodes.at(id_).state;
  ItemState before = s;
  f(s);
  // A change that changes nothing costs the tray no redraw.
  if (s != before && core_->renderer) core_->renderer->ItemChanged(s);
}

base::Chan<base::Unit> MenuItem::ClickedCh() const {
  std::lock_guard lock(core_->mu);
  return core_->nodes.at(id_).clicked;
}

ItemState MenuItem::State() const {
  std::lock_guard lock(core_->mu);
  return core_->nodes.at(id_).state;
}

void MenuItem::SetTitle(std::string_view title) {
  Change([&](ItemState& s) { s.title = std::string(title); });
}
void MenuItem::SetTooltip(std::string_view tooltip) {
  Change([&](ItemState& s) { s.tooltip = std::string(tooltip); });
}
void MenuItem::Check() {
  Change([](ItemState& s) { s.checked = true; });
}
void MenuItem::Uncheck() {
  Change([](ItemState& s) { s.checked = false; });
}
void MenuItem::Enable() {
  Change([](ItemState& s) { s.disabled = false; });
}
void MenuItem::Disable() {
  Change([](ItemState& s) { s.disabled = true; });
}
void MenuItem::Show() {
  Change([](ItemState& s) { s.hidden = false; });
}
void MenuItem::Hide() {
  Change([](ItemState& s) { s.hidden = true; });
}

MenuItem MenuItem::AddSubMenuItem(std::string_view title, std::string_view tooltip) {
  return MenuItem(core_, core_->Add(id_, ItemKind::kItem, title, tooltip, false));
}

MenuItem MenuItem::AddSubMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  return MenuItem(core_, core_->Add(id_, ItemKind::kCheckbox, title, tooltip, checked));
}

// Menu

Menu::Menu() : core_(std::make_shared<detail::Core>()) {}

MenuItem Menu::AddMenuItem(std::string_view title, std::string_view tooltip) {
  return MenuItem(core_, core_->Add(0, ItemKind::kItem, title, tooltip, false));
}

MenuItem Menu::AddMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  return MenuItem(core_, core_->Add(0, ItemKind::kCheckbox, title, tooltip, checked));
}

void Menu::AddSeparator() { core_->Add(0, ItemKind::kSeparator, "", "", false); }

void Menu::Update(const std::function<void()>& fn) const {
  std::lock_guard lock(core_->mu);
  // The renderer told of the start is the one told of the end, whatever fn
  // attaches; an Update within another is part of it.
  struct Bracket {
    detail::Core& core;
    std::shared_ptr<Renderer> r;
    // Runs when fn throws too, and before the lock is released, because bracket is declared after
    // lock.
    ~Bracket() {
      if (--core.updating == 0 && r) r->EndChanges();
    }
  } bracket{*core_, core_->updating == 0 ? core_->renderer : nullptr};
  // The bracket is built before the count rises, so only the outermost Update finds 0 and gets a
  // renderer. With one nested inside, the count goes 0, 1, 2, 1, 0, and BeginChanges and
  // EndChanges are called once each.
  if (core_->updating++ == 0 && bracket.r) bracket.r->BeginChanges();
  fn();
}

void Menu::SetTemplateIcon(std::string name, std::string png) {
  SetIcon({.name = std::move(name), .png = std::move(png), .is_template = true});
}

void Menu::SetIcon(Icon icon) {
  std::lock_guard lock(core_->mu);
  if (core_->icon == icon) return;
  core_->icon = std::move(icon);
  if (core_->renderer) core_->renderer->IconChanged(core_->icon);
}

void Menu::SetTooltip(std::string_view tooltip) {
  std::lock_guard lock(core_->mu);
  if (core_->tooltip == tooltip) return;
  core_->tooltip = std::string(tooltip);
  if (core_->renderer) core_->renderer->TooltipChanged(core_->tooltip);
}

bool Menu::Click(uint32_t id) const {
  base::Chan<base::Unit> ch;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->nodes.find(id);
    if (it == core_->nodes.end()) return false;
    const ItemState& s = it->second.state;
    if (s.kind == ItemKind::kSeparator || s.disabled) return false;
    // An item under a hidden one cannot be reached either.
    for (uint32_t p = id; p != 0; p = core_->nodes.at(p).state.parent) {
      // The walk starts at the item itself and stops at parent 0, so its own flag is tested as
      // well.
      if (core_->nodes.at(p).state.hidden) return false;
    }
    // The copy refers to the same channel, so it stays usable once the lock is gone.
    ch = it->second.clicked;
  }
  // Outside the lock: the receiver may change the item at once.
  return ch.TrySend(base::Unit{});
}

MenuItem Menu::Item(uint32_t id) const {
  std::lock_guard lock(core_->mu);
  if (!core_->nodes.contains(id)) return MenuItem();
  return MenuItem(core_, id);
}

MenuState Menu::State() const {
  std::lock_guard lock(core_->mu);
  return core_->StateLocked();
}

std::string Menu::Snapshot(bool with_hidden) const {
  MenuState s = State();
  return FormatSnapshot(s.icon, s.tooltip, s.items, with_hidden);
}

void Menu::Attach(std::shared_ptr<Renderer> renderer) const {
  std::lock_guard lock(core_->mu);
  core_->renderer = std::move(renderer);
  // Reset runs under the lock that stored the renderer, so no change can fall between the two. A
  // null renderer just ends the calls to the old one.
  if (core_->renderer) core_->renderer->Reset(core_->StateLocked());
}

void Menu::Detach(const std::shared_ptr<Renderer>& renderer) const {
  std::lock_guard lock(core_->mu);
  // A renderer that has since been replaced must not take away its successor.
  if (core_->renderer == renderer) core_->renderer.reset();
}

Menu Default() {
  // Never deleted, so tasks still running at process exit do not meet a destroyed menu.
  static Menu* menu = new Menu();  // lives as long as the process, like the status item
  return *menu;
}

std::string FormatSnapshot(const Icon& icon, const std::string& tooltip, const std::vector<ItemState>& items,
                           bool with_hidden) {
  std::string out = "icon: " + icon.name + "\ntooltip: " + tooltip + "\n";
  std::map<uint32_t, int> depth;
  std::set<uint32_t> left_out;
  for (const auto& s : items) {
    // Relies on menu order: the parent's depth must already be in the map. A top-level item gets
    // 0, its sub-item 1 and that one's sub-item 2, indented by four blanks.
    int d = s.parent == 0 ? 0 : depth[s.parent] + 1;
    depth[s.id] = d;
    // Leaving out spreads downwards: once a hidden item's id is in the set, its sub-items match
    // through their parent and add their own ids for the level below.
    if (left_out.contains(s.parent) || (s.hidden && !with_hidden)) {
      left_out.insert(s.id);
      continue;
    }
    out.append(2 * d, ' ');
    if (s.kind == ItemKind::kSeparator) {
      out += "----";
    } else {
      if (s.kind == ItemKind::kCheckbox) out += s.checked ? "[x] " : "[ ] ";
      out += s.title;
      if (s.disabled) out += " (disabled)";
      if (!s.tooltip.empty()) out += " {" + s.tooltip + "}";
    }
    // Reached only with with_hidden, and marks the item's own flag, not that of a hidden parent.
    if (s.hidden) out += " (hidden)";
    out += "\n";
  }
  return out;
}

}  // namespace desktop::menubar
