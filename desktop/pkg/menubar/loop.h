// The menu-bar loop: shows the menu as a tray (a StatusNotifierItem through
// GTK 3 and libayatana-appindicator3) and runs until Quit. Without a display
// the loop still runs, without a tray, so the rest of the program keeps
// working.
//
//   auto err = menubar::Run(menubar::Default(), {
//       .ready = [] { buildMenu(); startKeeper(); },          // on a task of its own
//       .exit = [] { cleanUp(); },                            // on this thread, at the end
//       .no_tray = [](const base::Error& why) { log.Warn("No tray can be shown", "err", why); }});
//   ...
//   menubar::Quit();                                          // from any task, acts once
//
// One loop at a time in the process, on its main thread; Quit may be called
// from any task at any time.
#pragma once

#include <functional>

#include "base/errors.h"
#include "desktop/pkg/menubar/menu.h"

namespace desktop::menubar {

struct Hooks {
  // Once the loop runs, on a task of its own; also for a loop that a Quit
  // ends at once. May be empty.
  std::function<void()> ready;
  // After the loop has ended, on the loop's thread. May be empty.
  std::function<void()> exit;
  // Before ready, on the loop's thread, when no tray can be shown (no
  // display); the loop then runs without one. May be empty.
  std::function<void(const base::Error&)> no_tray;
};

// Runs the loop for menu on the calling thread until Quit, then calls the
// exit hook and returns. Fails at once, without running anything, when the
// caller is not the process's main thread or a loop already runs.
[[nodiscard]] base::Error Run(const Menu& menu, Hooks hooks);

// Ends the loop: the running one, or the next one at once when none runs
// yet. Only the first call acts; later calls do nothing until a new loop
// has ended.
void Quit();

}  // namespace desktop::menubar
