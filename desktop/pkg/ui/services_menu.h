// The services section: the services configured in the services folder,
// one row of three items each (the service's text, "Open terminal" and
// "Tail logs" for the container that serves it), and the folder itself.
// Also the shell's side of the services proxy: the folder's watcher, the
// proxy's task and the subscription that points it at each new agent.
//
//   add(Services(bar, ctx, conf->ServicesDir(), proxy, store, logger));
//
//   auto done = StartServicesProxy(shell_ctx, proxy, conf->ServicesDir(), logger);   // closed when it ends
//   keeper->Subscribe(PointProxy(proxy, logger));
//
// The section's own task alone changes the rows; click tasks read the
// services it remembers, under a lock of their own. Any task may call
// these functions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/services/directory.h"
#include "agent/pkg/services/proxy.h"
#include "agent/pkg/state/store.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "desktop/pkg/autostart/opener.h"
#include "desktop/pkg/menubar/menu.h"
#include "desktop/pkg/ui/action/state.h"

namespace desktop::ui {

namespace core = ::agent;
using UISubscription = core::keeper::Subscription<action::UIState>;

// The services folder's watcher (the examples are written into the folder
// first). Fails with "initializing config dir: ..." or "initializing dir
// watcher: ...".
[[nodiscard]] base::Result<std::shared_ptr<core::services::ConfigWatcher>> proxyConfigWatcher(const std::string& dir);

// How the section opens a container's terminal (kind "container" or
// "container-logs"); onHelper by default.
using HelperFunc = std::function<void(std::shared_ptr<core::state::Store>, const std::string& id,
                                      const std::string& kind, core::logs::Slog logger)>;
// The section's watcher factory; proxyConfigWatcher by default.
using WatcherFunc = std::function<base::Result<std::shared_ptr<core::services::ConfigWatcher>>(const std::string&)>;

struct ServicesOptions {
  core::logs::Slog logger;
  std::shared_ptr<autostart::Opener> opener;  // opens the folder; null: the desktop's
  HelperFunc helper;
  WatcherFunc watcher;
};

// "Services" with its submenu; its subscription enables the item while the
// agent runs. The rows follow the folder until ctx ends.
UISubscription Services(menubar::Menu bar, const base::Context& ctx, const std::string& dir,
                        std::shared_ptr<core::services::Proxy> proxy, std::shared_ptr<core::state::Store> store,
                        const ServicesOptions& opts);

// "Open config location...".
void VelkorServiceProxyConfig(menubar::MenuItem title, const base::Context& ctx, const std::string& dir,
                              std::shared_ptr<core::state::Store> store, const ServicesOptions& opts);

// The rows part, and the task that keeps it following the folder.
void configuredServices(menubar::MenuItem title, const base::Context& ctx, const std::string& dir,
                        std::shared_ptr<core::services::Proxy> proxy, std::shared_ptr<core::state::Store> store,
                        const ServicesOptions& opts);

// The shell's services-proxy task: the proxy runs over the folder's watcher
// until ctx ends. The channel is closed when the task has ended.
base::Chan<base::Unit> StartServicesProxy(const base::Context& ctx, std::shared_ptr<core::services::Proxy> proxy,
                                          const std::string& dir, core::logs::Slog logger);

// Points the proxy at the agent each time the shell enters the running state.
UISubscription PointProxy(std::shared_ptr<core::services::Proxy> proxy, core::logs::Slog logger);

}  // namespace desktop::ui
