// The lower part of the menu: the local web terminal, the dashboard link,
// the Preferences submenu (reusable containers, launch on start-up, logs,
// reset, update check), the new-version item, help, and Exit.
//
//   MiscOptions opts{.logger = logger};                     // the build's opener, addresses and login item
//   add(OpenWebTerminal(bar, ctx, store, opts));
//   add(OpenDashboard(bar, ctx, store, opts));
//   Preferences(bar, ctx, keeper, conf, store, checker, opts);
//   ...
//
// Sections are built on one task; their subscriptions run on the UI
// keeper's dispatcher and the clicks on each item's click task. The
// options are a plain value, copied into the handlers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/url/url.h"
#include "desktop/pkg/autostart/autostart.h"
#include "desktop/pkg/autostart/opener.h"
#include "desktop/pkg/menubar/menu.h"
#include "desktop/pkg/ui/action/state.h"

namespace desktop::updates {
class Checker;
class Binding;
}  // namespace desktop::updates

namespace desktop::ui {

namespace core = ::agent;
using UISubscription = core::keeper::Subscription<action::UIState>;

// The cloud service's help pages.
inline constexpr char kHelpURL[] = "https://quorvane.cloud/docs/desktop/";
inline constexpr char kWebTerminalTitle[] = "Quorvane Desktop Terminal ({{ .pid }})";

// What the misc section opens and switches; every empty field takes the
// build's own.
struct MiscOptions {
  core::logs::Slog logger;
  // Opens addresses and folders (default: the desktop's opener, xdg-open).
  std::shared_ptr<autostart::Opener> opener;
  // The web application's address (default: the sign-in settings').
  std::string webURL;
  std::string helpURL;
  // The log folder (default: the logging set-up's; empty there when it
  // could not be prepared).
  std::optional<std::string> logDir;
  // Describes the login item (default: autostart::New).
  std::function<base::Result<autostart::Autostart>()> loginItem;
  // The update framework's binding (default: the process's, at click time).
  std::shared_ptr<updates::Binding> binding;
  // Handed to the sign-in that a reset starts.
  action::ServicesPtr services;
  // Starts a web terminal and gives what the browser is to open (default:
  // terminal::StartWebTerminal with the local shell, whose launch page
  // keeps the capability URL off the opener's command line).
  std::function<base::Result<std::string>(const std::string& endpoint)> newTerminal;
};

// "Open terminal...": shown while the agent runs; opens a local shell in
// the browser.
UISubscription OpenWebTerminal(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                               const MiscOptions& opts);

// "Open dashboard...": shown while signed in with a user account.
UISubscription OpenDashboard(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                             const MiscOptions& opts);

// The dashboard address: webURL's path, then "accounts" and the stored
// account context when one is stored, then "dashboard", with the client
// information query. Fails when webURL cannot be parsed.
[[nodiscard]] base::Result<std::string> dashboardLink(const std::string& webURL, const core::state::Store& store);

// u with iid, ua and (when given) last_login (UTC, whole seconds, "Z") set
// in its query, the keys sorted.
base::url::URL withClientInfo(base::url::URL u, const std::string& iid, std::optional<base::Time> lastLogin);

// "Preferences" and its submenu. "Check for updates" only when an update
// channel is configured and a checker is given.
void Preferences(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<action::UIKeeper> keeper,
                 std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                 std::shared_ptr<updates::Checker> checker, const MiscOptions& opts);

// The Preferences entries, added under prefs.
void Reuse(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::config::Config> conf,
           std::shared_ptr<core::state::Store> store, const MiscOptions& opts);
// The login item's checkbox; the subscription makes the login item follow
// the stored preference at every StartAction. Without a login item, no
// entry and a subscription that does nothing.
UISubscription Autostart(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                         const MiscOptions& opts);
// Switch the login item; on success the stored preference and the
// checkbox follow, on failure the checkbox is disabled and retitled.
void enable(menubar::MenuItem checkbox, const autostart::Autostart& item, core::state::Store& store,
            const core::logs::Slog& logger);
void disable(menubar::MenuItem checkbox, const autostart::Autostart& item, core::state::Store& store,
             const core::logs::Slog& logger);
void Logs(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
          const MiscOptions& opts);
// Signs out, purges the configuration and the state store (each removes
// or rewrites only its own named files), and starts a sign-in.
void Reset(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<action::UIKeeper> keeper,
           std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
           const MiscOptions& opts);
void CheckForUpdates(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                     std::shared_ptr<updates::Checker> checker, std::function<void(updates::Checker&)> check);

// "✽ New version available...": hidden until the checker knows of an
// update, then shown for good.
UISubscription Download(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<updates::Checker> checker,
                        std::shared_ptr<core::state::Store> store, const MiscOptions& opts);

void Help(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
          const MiscOptions& opts);

// "Exit": submits ExitAction.
void Quit(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<action::UIKeeper> keeper,
          std::shared_ptr<core::state::Store> store);

}  // namespace desktop::ui
