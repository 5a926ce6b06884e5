// The terminal's headers name ::agent as agent: they come before the
// agent namespaces that the shell's headers declare.
#include "desktop/pkg/terminal/webterminal.h"
#include "desktop/pkg/ui/misc.h"

#include "agent/pkg/broker/states.h"
#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/token/settings.h"
#include "agent/pkg/version/version.h"
#include "base/timefmt.h"
#include "base/url/escape.h"
#include "desktop/pkg/ui/menu.h"
#include "desktop/pkg/updates/checker.h"
#include "desktop/pkg/ui/follow.h"

namespace desktop::ui {

namespace broker = core::broker;
using action::UIStatePtr;
using core::keeper::Action;

namespace {

// Also true for types derived from S. A null state, as on the keeper's first call, matches
// nothing.
template <typename S>
bool Is(const UIStatePtr& s) {
  return dynamic_cast<const S*>(s.get()) != nullptr;
}

std::shared_ptr<autostart::Opener> OpenerOf(const MiscOptions& o) {
  return o.opener ? o.opener : autostart::SystemOpener();
}

// The first non-empty source wins: the option, then the sign-in services' settings, then the
// current settings. Tests can thus redirect the address without touching the global settings.
std::string WebURLOf(const MiscOptions& o) {
  if (!o.webURL.empty()) return o.webURL;
  if (o.services && !o.services->tokenSettings.web_url.empty()) return o.services->tokenSettings.web_url;
  return core::token::CurrentSettings().web_url;
}

// Resolved when called and not when the menu is built, so a click uses the binding that is current
// at that moment.
std::shared_ptr<updates::Binding> BindingOf(const MiscOptions& o) {
  return o.binding ? o.binding : updates::CurrentBinding();
}

}  // namespace

// The item starts hidden and is shown just while the UI state is RunningState. The endpoint is
// read from the store at the click, so it is the one in force then and not the one known when the
// menu was built.
UISubscription OpenWebTerminal(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                               const MiscOptions& opts) {
  auto item = bar.AddMenuItem("Open terminal...");
  item.Hide();
  auto logger = opts.logger;
  auto opener = OpenerOf(opts);
  auto newTerminal = opts.newTerminal;
  if (!newTerminal) {
    // The default way to start a terminal. It runs under the background context, so the end of the
    // menu's ctx does not cancel it, and it gives back the page to open.
    newTerminal = [logger](const std::string& endpoint) -> base::Result<std::string> {
      auto t = terminal::StartWebTerminal(base::Background(), endpoint, terminal::WithLocalTerminalURL(),
                                          kWebTerminalTitle, logger);
      if (!t) return t.error();
      return t->page;
    };
  }
  create(
      ctx, item,
      [store, logger, opener, newTerminal](menubar::MenuItem) {
        auto url = newTerminal(store->State().Endpoint);
        // Without an address there is nothing to open: the failure is logged and the item stays
        // usable for another try.
        if (!url) {
          logger.Error("Failed to start web terminal", "err", url.error());
          return;
        }
        // The address is a capability (its random path lets anyone in): never logged.
        logger.Info("Opening web terminal...");
        if (auto err = opener->Open(*url)) logger.Error("Failed to open terminal in a browser", "err", err);
      },
      "open-web-terminal", store->InstallationID());
  // The captured item is a handle, so a change made through this copy shows in the menu.
  return [item](const Action&, const UIStatePtr&, const UIStatePtr& next) mutable {
    if (Is<action::RunningState>(next)) {
      item.Show();
    } else {
      item.Hide();
    }
  };
}

// Works on the query already in u, so a parameter such as x=1 is still there beside the added
// ones. last_login is left out when there has been no login.
base::url::URL withClientInfo(base::url::URL u, const std::string& iid, std::optional<base::Time> lastLogin) {
  auto q = u.Query();
  q.Set("iid", iid);
  q.Set("ua", core::version::UserAgent());
  if (lastLogin) q.Set("last_login", base::FormatRFC3339(*lastLogin));
  u.raw_query = q.Encode();
  u.force_query = false;
  return u;
}

// Fails only if webURL cannot be parsed. An account context of "acme" leads to
// accounts/acme/dashboard under the web address, and an empty one straight to dashboard.
base::Result<std::string> dashboardLink(const std::string& webURL, const core::state::Store& store) {
  auto u = base::url::Parse(webURL);
  if (!u) return u.error();
  const auto st = store.State();
  // The context is one path segment: escaped, and never a step up or aside.
  const std::string account = base::url::PathEscape(st.AccountContext);
  // Escaping turns a slash inside the context into %2F but leaves dots alone, so "." and ".." have
  // to be ruled out by name; joined as they are, they would change the path.
  if (!account.empty() && account != "." && account != "..") *u = u->JoinPath({"accounts", account});
  *u = u->JoinPath({"dashboard"});
  return withClientInfo(*u, store.InstallationID(), st.LastLogin).String();
}

UISubscription OpenDashboard(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                             const MiscOptions& opts) {
  auto item = bar.AddMenuItem("Open dashboard...");
  auto logger = opts.logger;
  auto opener = OpenerOf(opts);
  create(
      ctx, item,
      [store, logger, opener, web = WebURLOf(opts)](menubar::MenuItem) {
        auto link = dashboardLink(web, *store);
        // One variable carries either failure; the opener is called just when the link could be
        // built.
        base::Error err = link ? opener->Open(*link) : link.error();
        if (err) logger.Warn("Cannot open dashboard", "err", err);
      },
      "open-dashboard", store->InstallationID());
  return [item, store](const Action&, const UIStatePtr&, const UIStatePtr& next) mutable {
    // Hidden while signed out or signing in, and for service accounts in whatever state. The store
    // is asked again on each call, because the account can change between states.
    if (Is<action::UnauthenticatedState>(next) || Is<action::AuthenticatingState>(next) ||
        store->State().IsServiceAccountAuth()) {
      item.Hide();
    } else {
      item.Show();
    }
  };
}

// The tick starts from the flag saved in the configuration.
void Reuse(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::config::Config> conf,
           std::shared_ptr<core::state::Store> store, const MiscOptions& opts) {
  auto box = prefs.AddSubMenuItemCheckbox("Enable reusable containers", "", conf->LoadReuseFlag().first);
  create(
      ctx, box,
      [conf, logger = opts.logger](menubar::MenuItem box) {
        // The flag is saved first and the tick follows on success, so box and configuration agree.
        // If saving true fails, the box stays unticked and the next click tries true again.
        const bool next = !box.Checked();
        if (auto err = conf->SaveReuseFlag(next)) {
          logger.Warn("Cannot save the reusability flag", "err", err);
          return;
        }
        if (next) {
          box.Check();
        } else {
          box.Uncheck();
        }
      },
      "reuse-containers", store->InstallationID());
}

namespace {

// Shared by enable and disable. The system's entry is changed first, and the store and the tick
// follow on success. On failure the box is disabled and points to the logs, while the tick and the
// stored choice keep their old values.
void switchLoginItem(menubar::MenuItem checkbox, const autostart::Autostart& item, core::state::Store& store,
                     const core::logs::Slog& logger, bool on) {
  base::Error err = on ? item.Enable() : item.Disable();
  if (err) {
    logger.Info(on ? "Failed to enable autostart" : "Failed to disable autostart", "reason", err);
    checkbox.Disable();
    checkbox.SetTitle("Launch on system start-up (see logs)");
    return;
  }
  logger.Info(on ? "Launch on system start-up enabled" : "Launch on system start-up disabled");
  // Records the user's choice, which the subscription in Autostart compares with the system's
  // entry on StartAction.
  store.EnableAutostart(on);
  if (on) {
    checkbox.Check();
  } else {
    checkbox.Uncheck();
  }
}

}  // namespace

void enable(menubar::MenuItem checkbox, const autostart::Autostart& item, core::state::Store& store,
            const core::logs::Slog& logger) {
  switchLoginItem(std::move(checkbox), item, store, logger, true);
}

void disable(menubar::MenuItem checkbox, const autostart::Autostart& item, core::state::Store& store,
             const core::logs::Slog& logger) {
  switchLoginItem(std::move(checkbox), item, store, logger, false);
}

// Offers the checkbox and, on StartAction, brings the system's login entry in line with the stored
// choice.
UISubscription Autostart(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                         const MiscOptions& opts) {
  auto logger = opts.logger;
  auto described = opts.loginItem ? opts.loginItem() : autostart::New();
  if (!described) {
    logger.Error("Failed add Launch on system start-up to preferences menu", "err", described.error());
    // Without a login item there is no checkbox. The subscription is then an empty action rather
    // than an empty function, so the caller can register and call it as usual.
    return [](const Action&, const UIStatePtr&, const UIStatePtr&) {};
  }
  const autostart::Autostart item = *described;
  // The tick starts from what the system reports, which may differ from the stored choice until
  // the next StartAction.
  auto box = prefs.AddSubMenuItemCheckbox("Launch on system start-up", "", item.IsEnabled());
  create(
      ctx, box,
      [item, store, logger](menubar::MenuItem box) {
        // A tick means that the entry is on, so the click asks to turn it off.
        if (box.Checked()) {
          disable(box, item, *store, logger);
        } else {
          enable(box, item, *store, logger);
        }
      },
      "auto-start", store->InstallationID());
  return [box, item, store, logger](const Action& a, const UIStatePtr&, const UIStatePtr&) {
    // Other actions are ignored, so the system is not queried on each state change.
    if (!a.Is<action::StartAction>()) return;
    const bool wanted = store->State().AutostartEnabled;
    const bool on = item.IsEnabled();
    // The stored choice wins: wanted but off is enabled, on but not wanted is disabled, and when
    // the two agree nothing is touched.
    if (wanted && !on) {
      enable(box, item, *store, logger);
    } else if (!wanted && on) {
      disable(box, item, *store, logger);
    }
  };
}

void Logs(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
          const MiscOptions& opts) {
  // An option that is set but empty differs from one that is unset: the first means there is no
  // folder, the second asks for the default.
  const std::string dir = opts.logDir ? *opts.logDir : core::defaults::LogDir();
  auto entry = prefs.AddSubMenuItem("Show logs...");
  // The entry stays in the menu, greyed out, so that the user sees why the logs cannot be shown.
  if (dir.empty()) {
    entry.Disable();
    entry.SetTitle("Failed to init logs dir");
  }
  create(
      ctx, entry,
      [dir, logger = opts.logger, opener = OpenerOf(opts)](menubar::MenuItem) {
        if (!dir.empty()) autostart::OpenDir(dir, logger, *opener);
      },
      "show-logs", store->InstallationID());
}

// Signs out, clears the stored configuration and state, then starts a new sign-in. The order
// matters: the sign-out is submitted before the data is purged, and the sign-in after it.
void Reset(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<action::UIKeeper> keeper,
           std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
           const MiscOptions& opts) {
  auto entry = prefs.AddSubMenuItem("Reset");
  // Held weakly so that the click task does not keep the keeper alive; once the keeper is gone a
  // click does nothing.
  std::weak_ptr<action::UIKeeper> weak = keeper;
  create(
      ctx, entry,
      [weak, conf, store, services = opts.services](menubar::MenuItem) {
        auto k = weak.lock();
        if (!k) return;
        k->Submit(action::SignOutAction{.store = store});
        // Each purge touches only its own named files: cloud.properties is
        // unlinked (a link there goes, not what it points at) and the
        // state file is replaced by a new one.
        conf->Purge();
        store->Purge();
        // conf is read after the purge, so usingVelkor reflects the configuration as the purge
        // left it and not the old choice.
        k->Submit(action::SignInAction{
            .keeper = k, .store = store, .usingVelkor = conf->Get().Auth.UseVelkorAuth, .services = services});
      },
      "reset", store->InstallationID());
}

// The action to run comes in as a function, which keeps this entry independent of how updates are
// started. With no checker or no function, a click does nothing.
void CheckForUpdates(menubar::MenuItem prefs, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                     std::shared_ptr<updates::Checker> checker, std::function<void(updates::Checker&)> check) {
  auto entry = prefs.AddSubMenuItem("Check for updates");
  create(
      ctx, entry,
      [checker, check](menubar::MenuItem) {
        if (checker && check) check(*checker);
      },
      "check-for-updates", store->InstallationID());
}

// The calls follow the submenu's display order. The update entry depends on the configuration as
// it is at this moment; a channel set later does not add it.
void Preferences(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<action::UIKeeper> keeper,
                 std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                 std::shared_ptr<updates::Checker> checker, const MiscOptions& opts) {
  auto prefs = bar.AddMenuItem("Preferences");
  Reuse(prefs, ctx, conf, store, opts);
  // Autostart runs in either case, so the checkbox is added even without a keeper; just the
  // registration depends on it.
  if (auto sub = Autostart(prefs, ctx, store, opts); keeper) keeper->Subscribe(std::move(sub));
  Logs(prefs, ctx, store, opts);
  // A disabled entry serves as the dividing line inside the submenu.
  prefs.AddSubMenuItem("---").Disable();
  Reset(prefs, ctx, keeper, conf, store, opts);
  if (!conf->Get().Update.Channel.empty() && checker) {
    // With no binding in the options, the current one is looked up at the click and not while the
    // menu is being built.
    CheckForUpdates(prefs, ctx, store, checker, [binding = opts.binding](updates::Checker& c) {
      updates::TriggerUpdates(c, binding ? binding : updates::CurrentBinding());
    });
  }
}

// The item starts hidden and is shown once the checker reports an update; nothing here hides it
// again.
UISubscription Download(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<updates::Checker> checker,
                        std::shared_ptr<core::state::Store> store, const MiscOptions& opts) {
  auto item = bar.AddMenuItem("\u273D New version available...");
  item.Hide();
  create(
      ctx, item, [opts](menubar::MenuItem) { BindingOf(opts)->CheckForUpdates(); }, "download",
      store->InstallationID());
  std::weak_ptr<updates::Checker> weak = checker;
  // Can only reveal the item: a checker that is gone or has no update leaves it as it is.
  auto showWhenAvailable = [item, weak]() mutable {
    auto c = weak.lock();
    if (c && c->UpdateAvailable()) item.Show();
  };
  return [showWhenAvailable](const Action&, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    showWhenAvailable();
    // Besides the UI actions, the engine's states are followed from the step into running, so an
    // update found while the agent runs shows up at its next state change. Testing for the step
    // itself avoids adding a subscription on each action.
    const auto* r = EnteredRunning(prev, next);
    if (!r || !r->Agent) return;
    r->Agent->State()->Subscribe(
        [showWhenAvailable](const Action&, const broker::EngineStatePtr&, const broker::EngineStatePtr&) mutable {
          showWhenAvailable();
        });
  };
}

void Help(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
          const MiscOptions& opts) {
  auto item = bar.AddMenuItem("Get help...");
  create(
      ctx, item,
      [url = opts.helpURL.empty() ? std::string(kHelpURL) : opts.helpURL, opener = OpenerOf(opts),
       logger = opts.logger](menubar::MenuItem) {
        if (auto err = opener->Open(url)) logger.Debug("Cannot open help", "err", err);
      },
      "help", store->InstallationID());
}

// The click merely submits ExitAction, leaving the shutdown to the keeper's handling of it. The
// weak reference makes a click after the keeper is gone do nothing.
void Quit(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<action::UIKeeper> keeper,
          std::shared_ptr<core::state::Store> store) {
  auto item = bar.AddMenuItem("Exit", "Exit the application");
  std::weak_ptr<action::UIKeeper> weak = keeper;
  create(
      ctx, item,
      [weak](menubar::MenuItem) {
        if (auto k = weak.lock()) k->Submit(action::ExitAction{});
      },
      "quit", store->InstallationID());
}

}  // namespace desktop::ui
