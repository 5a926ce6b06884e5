// The cloud runtime's items, the start and cancel items and the status line:
// "Quorvane Cloud" (checked, with the cloud submenu) while the agent uses
// the cloud, else "Run with Quorvane Cloud", which switches to it; both carry
// the free minutes left. "Start" starts or restarts the agent, "Starting...
// (cancel)" abandons a start, and "Status" says why the agent stopped, why
// the cloud denied a worker or which self-check failed.
//
//   keeper->Subscribe(ui::CloudRuntime(bar, ctx, keeper, conf, store, logger));
//   keeper->Subscribe(ui::Start(bar, ctx, keeper, conf, store));
//   keeper->Subscribe(ui::Cancel(bar, ctx, keeper, store));
//   keeper->Subscribe(ui::Status(bar));
//
// Subscriptions run on their keepers' dispatchers, click handlers on their
// items' click tasks; the running agent's process is shared between them
// under a lock.
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/state/state.h"
#include "base/clock.h"
#include "desktop/pkg/ui/menu.h"

namespace desktop::ui {

// The title suffix for the quota: empty when not metered, " (free monthly
// quota exhausted)" at zero, else the minutes left rounded up.
std::string quotaProgress(bool enabled, base::Duration remaining);

// Enables item when the stored organization allows the cloud (none known
// yet, or enabled), else disables it.
void enableIfAllowed(menubar::MenuItem item, const core::state::State& stored);

// Adds the two cloud items, builds the cloud submenu under the first one
// (registering each of its subscriptions on keeper) and gives the section's
// subscription. Click tasks end with ctx.
UISubscription CloudRuntime(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                            std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                            core::logs::Slog logger);

// services: what the start is built with (null: the process's defaults).
UISubscription Start(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                     std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                     action::ServicesPtr services = nullptr);
UISubscription Cancel(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                      std::shared_ptr<core::state::Store> store);
UISubscription Status(menubar::Menu bar);

}  // namespace desktop::ui
