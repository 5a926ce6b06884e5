// The cloud item's submenu: connection info, turbo mode, the worker
// terminal and the self-check items. CloudRuntime builds them in this order
// under the cloud item and registers each subscription right after it.
//
// The sections are built on one task; their subscriptions run on the UI
// keeper's and the running agent's dispatchers, their clicks on each item's
// own task. What those share (the copied text, the held process, the
// self-check's context) is guarded by a lock of the section.
#pragma once

#include <memory>
#include <string>

#include "desktop/pkg/ui/menu.h"

namespace desktop::ui {

UISubscription ConnectionInfo(menubar::MenuItem cloud, std::string iid);
// services: what the restart is built with (null: the process's defaults).
UISubscription Turbo(menubar::MenuItem cloud, std::shared_ptr<UIKeeper> keeper,
                     std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                     action::ServicesPtr services = nullptr);
// Only built when the connect command is enabled. The terminal windows it
// opens are ended with ctx (the program's).
UISubscription ConnectToWorker(menubar::MenuItem cloud, const base::Context& ctx,
                               std::shared_ptr<core::state::Store> store);
UISubscription SelfDiagnosis(menubar::MenuItem cloud, std::shared_ptr<core::config::Config> conf,
                             std::shared_ptr<core::state::Store> store, core::logs::Slog logger);

}  // namespace desktop::ui
