// The menu-bar application: Run prepares what the whole shell shares, makes
// the UI keeper with the subscriptions that turn its states into effects,
// starts the notifier and interrupt tasks and runs the menu-bar loop on the
// calling (main) thread until the application exits.
//
//   ui::BlockInterrupts();               // first thing in main, before any task
//   ui::Run(root_ctx, conf, logger);     // returns once "Finished cleanup"
//
// Run is called once per process, on its main thread. initialRuntime and
// defaultRuntime read the configuration and the CLI contexts afresh and may
// be called from any task.
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/state.h"
#include "base/context.h"
#include "base/errors.h"
#include "desktop/pkg/autostart/opener.h"
#include "desktop/pkg/ui/action/state.h"

namespace desktop::ui {

namespace core = ::agent;

// The runtime to switch to when the agent runs.
struct selectedRuntime {
  std::string runtimeType;  // "qxc", "local" or "embedded"
  std::string name;
  std::string host;
  friend bool operator==(const selectedRuntime&, const selectedRuntime&) = default;
};

selectedRuntime cloudRuntime();
selectedRuntime embeddedRuntime();

selectedRuntime defaultRuntime(const core::config::Config& conf, const core::logs::Slog& logger);
selectedRuntime initialRuntime(const core::config::Config& conf, const core::logs::Slog& logger,
                               const core::state::State& stored);

// What the embedded runtime's items ask of the shell: its reset, and its
// log folder in the file browser (a failure logged at error as "Failed to
// open logs" with `err` and `file`). The opener may take its whole wait to
// answer, so it runs on a task of its own (none once ctx has ended) and the
// dispatcher goes on with the menu.
core::keeper::Subscription<action::UIState> embeddedRuntimeEffects(const base::Context& ctx,
                                                                   std::shared_ptr<autostart::Opener> opener,
                                                                   core::logs::Slog logger);

// Blocks SIGINT and SIGTERM in the calling thread, so every thread started
// after it inherits the mask and the interrupt task alone receives them;
// one that comes before that task starts stays pending for it. Run starts
// it first thing and exits at once on one that came before or during its
// start-up. Call in main before anything starts a task.
void BlockInterrupts();

// Fails (having touched nothing of it) when another instance holds the
// single-instance lock, or when a start met the lock held elsewhere.
[[nodiscard]] base::Error Run(const base::Context& ctx, std::shared_ptr<core::config::Config> conf,
                              core::logs::Slog logger);

}  // namespace desktop::ui
