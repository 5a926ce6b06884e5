// The local-runtime section of the menu: "Containers running locally" with
// the embedded runtime (when enabled) and one item per local engine known
// from the CLI contexts. Choosing one switches the running agent, or, while
// the agent is stopped (DisabledState, where the item is enabled), stores
// it for the next start; check marks and titles follow the agent's engine
// state, or that choice.
//
//   keeper->Subscribe(ui::LocalRuntimes(bar, ctx, keeper, conf, store, logger));
//
// The section owns three tasks: the discovery task reads the CLI contexts
// every 2 seconds, the item task adds and hides the engine items, and the
// click-watch task is the only caller of SwitchTo for this submenu, so
// switches never overlap. They end when the UI state becomes CleanupState,
// when the UI keeper ends, or with ctx. Subscriptions run on their keepers'
// dispatchers; the selection function may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "desktop/pkg/ui/menu.h"
#include "desktop/pkg/ui/run.h"
#include "desktop/pkg/velkorclient/runtimes.h"

namespace desktop::ui {

inline constexpr base::Duration kLocalRuntimesInterval = std::chrono::seconds(2);

// Offers a choice (runtime type, name, host) to the click-watch task and
// returns once it was taken, or at once when the section has ended.
using RuntimeSelection = std::function<void(const std::string& type, const std::string& name, const std::string& host)>;

// Builds the section at the end of bar, starts its tasks, registers the
// embedded item's subscription on keeper and gives the section's own.
// Click tasks end with ctx; so does the section at the latest.
UISubscription LocalRuntimes(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                             std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                             core::logs::Slog logger);

// The embedded runtime's item under local, with "Open logs..." and
// "Factory reset"; gives their subscription.
UISubscription EmbeddedRuntime(menubar::MenuItem local, const base::Context& ctx,
                               std::shared_ptr<core::state::Store> store, std::shared_ptr<UIKeeper> keeper,
                               RuntimeSelection select);

// One local engine's item under local, titled "<name> (<host>)".
std::pair<menubar::MenuItem, UISubscription> localRuntimeMenuItem(menubar::MenuItem local, const base::Context& ctx,
                                                                  const std::string& name, const std::string& host,
                                                                  bool current, RuntimeSelection select,
                                                                  std::shared_ptr<core::state::Store> store);

// The discovery task: every interval (first one interval after the call)
// reads the local engines and hands the list over, waiting until it is
// taken. Ends with section; then closes lists.
void discoverLocalRuntimes(const base::Context& section, base::Chan<std::vector<velkorclient::LocalRuntime>> lists,
                           base::Clock& clock = base::RealClock(), base::Duration interval = kLocalRuntimesInterval);

// The click-watch task: holds the last process handed over (or none) and
// switches its agent to each runtime chosen; a choice without a running
// agent goes to whileStopped (none: dropped). Ends with section.
void watchLocalRuntimeClicks(const base::Context& section, base::Chan<action::ProcessPtr> processes,
                             base::Chan<selectedRuntime> selections,
                             std::function<void(const selectedRuntime&)> whileStopped = {});

}  // namespace desktop::ui
