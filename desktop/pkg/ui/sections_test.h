// What the menu section tests share: sections' subscriptions fed by hand,
// and menu snapshots.
#pragma once

#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/pkg/menubar/menu.h"
#include "desktop/pkg/ui/menu.h"

namespace desktop::ui {

// Subscriptions called as the UI keeper would call them, one action at a time.
struct FedSections {
  void Apply(const core::keeper::Action& a, action::UIStatePtr next) {
    for (auto& s : subs) s(a, prev, next);
    prev = next;
  }
  template <typename A, typename = std::enable_if_t<!std::is_same_v<std::decay_t<A>, core::keeper::Action>>>
  void Apply(A a, action::UIStatePtr next) {
    Apply(core::keeper::Action(std::move(a)), std::move(next));
  }

  std::vector<UISubscription> subs;
  action::UIStatePtr prev;
};

// The visible tree without the icon and tooltip lines, and without the cloud
// item's submenu, which another section fills.
inline std::string Tree(const menubar::Menu& bar) {
  auto st = bar.State();
  std::set<uint32_t> under_cloud;
  std::vector<menubar::ItemState> items;
  for (const auto& it : st.items) {
    if (it.parent == 0 && it.title.rfind("Quorvane Cloud", 0) == 0) {
      under_cloud.insert(it.id);
    } else if (under_cloud.contains(it.parent)) {
      under_cloud.insert(it.id);
      continue;
    }
    items.push_back(it);
  }
  std::string text = menubar::FormatSnapshot(st.icon, st.tooltip, items);
  for (int i = 0; i < 2; i++) text = text.substr(text.find('\n') + 1);
  return text;
}

}  // namespace desktop::ui
