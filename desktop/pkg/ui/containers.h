// The containers section: "Containers (n)" with one row per container of
// the latest list of the container watch (newest first), each with "Open
// terminal", "Tail logs" and "Terminate"; "Terminate all" above the rows;
// and the "Freeze containers shutdown" checkbox after the section.
//
//   add(ui::Containers(bar, ctx, keeper, store));
//   ui::Freeze(bar, ctx, conf, store);
//
// Clicks on rows go to one container action task, which alone keeps the
// current agent and its copy of the list; the subscriptions hand both over
// to it and wait until it takes them. Items may be changed from any task.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "desktop/pkg/ui/menu.h"

namespace desktop::ui {

// One click on a container row: the row's place (from 0) and what to do,
// "container" (a shell), "container-logs" or "container-terminate".
struct containerAction {
  int index = 0;
  std::string valueType;
};

// The top-level checkbox "Freeze containers shutdown": a click stores the
// opposite of its check mark into the configuration's freeze flag, then
// flips the mark. Click tasks end with ctx.
void Freeze(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::config::Config> conf,
            std::shared_ptr<core::state::Store> store);

// Builds the section and gives its UI-keeper subscription. Click tasks end
// with ctx; the container action task ends when the shell cleans up.
UISubscription Containers(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                          std::shared_ptr<core::state::Store> store);

// Adds "Terminate all" under title (hidden) and gives the subscription that
// shows it while the agent runs.
UISubscription TerminateContainers(const base::Context& ctx, menubar::MenuItem title,
                                   std::shared_ptr<core::state::Store> store);

// The log line and notification of a terminate-all that failed, or that
// removed count containers.
void notifyTerminationFailure(const base::Error& err);
void notifyTerminationSuccess(int count);

}  // namespace desktop::ui
