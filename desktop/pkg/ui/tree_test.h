// Menu snapshots for the section tests: the visible tree without the icon and
// tooltip lines, and without the cloud item's submenu, which another section
// fills.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "desktop/pkg/menubar/menu.h"

namespace desktop::ui {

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
