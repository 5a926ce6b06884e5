// The header of the menu: name and version, the authorizing item, the
// account with its submenu, the sign-in item and the sign-in failure. All of
// it follows the UI state only.
#include <fmt/format.h>

#include <shared_mutex>

#include "agent/pkg/token/browser_source.h"
#include "desktop/pkg/ui/menu.h"

namespace desktop::ui {

using action::UIStatePtr;
using core::keeper::Action;

namespace {

// The warning sign in text presentation, then a blank.
constexpr char kWarningSign[] = "\u26A0\uFE0E ";

// A null state is no S: dynamic_cast of a null pointer gives null.
template <typename S>
bool Is(const UIStatePtr& s) {
  return dynamic_cast<const S*>(s.get()) != nullptr;
}

}  // namespace

// A name that is empty or merely repeats the email gives "Authorized", and the service suffix is
// added after that choice. So a service account without a name reads "Authorized (service)", and
// one named "build" reads "build (service)".
std::string formatUserInfo(const core::token::WithProfile& profile) {
  std::string text = profile.Name;
  if (text.empty() || text == profile.Email) text = "Authorized";
  if (profile.AccountType == "service") text = fmt::format("{} (service)", text);
  return text;
}

void TitleAndVersion(menubar::Menu bar) {
  auto title = bar.AddMenuItem(fmt::format("Quorvane Desktop v{}", kAppVersion));
  title.Disable();
}

// The click handler and the returned subscription share one address: the subscription writes it
// when a browser flow starts, the handler opens it again on a click. An empty opener is replaced
// by the default one before the handler copies it.
UISubscription Authorizing(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                           core::logs::Slog logger, core::token::URLOpener open) {
  struct Address {
    std::shared_mutex mu;  // guards url
    std::string url;
  };
  // Shared ownership, because both closures outlive this call.
  auto addr = std::make_shared<Address>();
  if (!open) open = core::token::DefaultURLOpener();
  auto item = bar.AddMenuItem("Authorizing...");
  item.Disable();
  item.Hide();
  create(
      ctx, item,
      [addr, open, logger](menubar::MenuItem) {
        std::shared_lock lk(addr->mu);
        if (addr->url.empty()) return;
        if (auto err = open(addr->url)) logger.Warn("Failed to open browser", "err", err);
      },
      "authorizing", store->InstallationID());
  return [item, addr, logger](const Action& a, const UIStatePtr&, const UIStatePtr& next) mutable {
    // Leaving the state only hides the item. The old address stays stored but is not offered
    // again, since the item reappears only after a new BrowserFlowStartedAction has replaced it.
    if (!Is<action::AuthenticatingState>(next)) {
      item.Hide();
      return;
    }
    const auto* started = a.As<action::BrowserFlowStartedAction>();
    if (!started) return;
    {
      // Stored before the item is enabled and shown, so a click on the visible item finds this
      // flow's address.
      std::unique_lock lk(addr->mu);
      addr->url = started->url;
    }
    // The address carries the flow's state and challenge: never logged.
    logger.Info("Browser will open the url");
    item.SetTitle("Waiting for authorization... (open browser)");
    item.Enable();
    item.Show();
  };
}

void SignOut(const base::Context& ctx, std::shared_ptr<UIKeeper> keeper, std::shared_ptr<core::state::Store> store,
             menubar::MenuItem account, action::ServicesPtr services) {
  auto item = account.AddSubMenuItem("Use another account...");
  // The handler holds the keeper weakly so that the menu item does not keep it alive; once the
  // keeper is gone a click does nothing.
  std::weak_ptr<UIKeeper> weak = keeper;
  create(
      ctx, item,
      [weak, store, services](menubar::MenuItem) {
        auto k = weak.lock();
        if (!k) return;
        // Sign-out is submitted first, so the sign-in that follows starts a new authorization
        // instead of meeting the old account's state.
        k->Submit(action::SignOutAction{.store = store});
        k->Submit(action::SignInAction{.keeper = k, .store = store, .usingVelkor = false, .services = services});
      },
      "sign-out", store->InstallationID());
}

// The account shows in every state except the unauthenticated and authenticating ones. Its texts
// are read from the store again on each notification, so a changed profile or organization appears
// with the next action, not by itself.
UISubscription UserInfo(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                        std::shared_ptr<core::state::Store> store, action::ServicesPtr services) {
  auto account = bar.AddMenuItem("Authorized");
  auto org = account.AddSubMenuItem(store->State().Organization.DisplayName());
  org.Disable();
  SignOut(ctx, keeper, store, account, services);
  account.Hide();
  return [account, org, store](const Action&, const UIStatePtr&, const UIStatePtr& next) mutable {
    if (Is<action::UnauthenticatedState>(next) || Is<action::AuthenticatingState>(next)) {
      account.Hide();
      return;
    }
    account.SetTitle(formatUserInfo(store->State().Profile));
    account.Show();
    const std::string text = store->State().Organization.DisplayName();
    // An organization without a display name would leave a blank row, so its item is hidden.
    if (text.empty()) {
      org.Hide();
    } else {
      org.SetTitle(text);
      org.Show();
    }
  };
}

UISubscription SignIn(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                      std::shared_ptr<core::state::Store> store, action::ServicesPtr services) {
  auto item = bar.AddMenuItem(std::string(kWarningSign) + "Sign in...");
  std::weak_ptr<UIKeeper> weak = keeper;
  create(
      ctx, item,
      [weak, store, services](menubar::MenuItem) {
        if (auto k = weak.lock())
          k->Submit(action::SignInAction{.keeper = k, .store = store, .usingVelkor = false, .services = services});
      },
      "sign-in", store->InstallationID());
  // The item is usable in the unauthenticated state alone, which keeps a second sign-in from being
  // started here while one is under way.
  return [item](const Action&, const UIStatePtr&, const UIStatePtr& next) mutable {
    if (Is<action::UnauthenticatedState>(next)) {
      item.Enable();
      item.Show();
    } else {
      item.Disable();
      item.Hide();
    }
  };
}

UISubscription AuthorizationError(menubar::Menu bar) {
  auto item = bar.AddMenuItem("Authorization failed - please sign in again");
  item.Disable();
  item.Hide();
  // The message appears only when a FailAction leads to, or arrives in, the unauthenticated state.
  // Other actions there leave it as it is, so it stays readable until the state moves on.
  return [item](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    if (Is<action::UnauthenticatedState>(next)) {
      const auto* f = a.As<action::FailAction>();
      if (!f) return;
      // The title is set in each branch because the item may still carry the text of an earlier
      // failure.
      if (action::IsBrowserAuthorizationTimeout(f->err)) {
        item.SetTitle("Browser flow authorization timeout - please sign in again");
      } else if (action::TokenResetNeeded(f->err)) {
        item.SetTitle("Cloud Token expired - please sign in again");
      } else {
        item.SetTitle("Authorization failed - please sign in again");
      }
      item.Show();
      return;
    }
    // Reached only when next is another state, so this is the step out of the unauthenticated one,
    // for example when a new sign-in begins.
    if (Is<action::UnauthenticatedState>(prev)) item.Hide();
  };
}

}  // namespace desktop::ui
