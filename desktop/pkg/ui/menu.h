// The status-item menu: Menu builds it once, top to bottom, section by
// section, and registers each section's subscription on the UI keeper
// before the next section is built. Sections only show, hide, retitle,
// check or disable their items; nothing is ever removed.
//
//   ui::Menu(bar, shell_ctx, keeper, checker, store, conf, logger);   // once, in the ready hook
//
// Every clickable item gets its handler through create: one click task per
// item, so a click that arrives while the item's handler (or its usage
// event) still runs finds no receiver and is dropped.
//
// Sections are called on one task; their subscriptions run on the UI
// keeper's dispatcher; items may be changed from any task (menubar's model
// makes each change and its redraw one step).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/store.h"
#include "base/context.h"
#include "desktop/pkg/menubar/menu.h"
#include "desktop/pkg/ui/action/state.h"

namespace desktop::updates {
class Checker;
}
namespace agent::services {
class Proxy;
}
namespace desktop::autostart {
class Opener;
}

namespace desktop::ui {

namespace core = ::agent;
using action::UIKeeper;
using UISubscription = core::keeper::Subscription<action::UIState>;

inline constexpr char kAppVersion[] = "1.24.0";
inline constexpr char kTooltip[] = "Quorvane Desktop";

// The five status icons (64 x 64 grey and alpha PNGs, template images).
enum class StatusIcon { kQuestionMark, kWarning, kActive, kAttention, kPlain };
menubar::Icon IconImage(StatusIcon icon);

// Starts item's click task: each click runs handler(item) on that task, then
// sends the "quorvane_desktop_menu_item_clicked" usage event with id, iid
// and the item's checked and disabled flags as the handler left them. The
// task ends with ctx. Gives item back.
menubar::MenuItem create(const base::Context& ctx, menubar::MenuItem item,
                         std::function<void(menubar::MenuItem)> handler, std::string id, std::string iid);

// The status icon and tooltip; the subscription switches the icon.
UISubscription Global(menubar::Menu bar, std::shared_ptr<updates::Checker> checker);

// The header section, in menu order.
void TitleAndVersion(menubar::Menu bar);
UISubscription Authorizing(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<core::state::Store> store,
                           core::logs::Slog logger, core::token::URLOpener open = {});
UISubscription UserInfo(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                        std::shared_ptr<core::state::Store> store, action::ServicesPtr services = nullptr);
void SignOut(const base::Context& ctx, std::shared_ptr<UIKeeper> keeper, std::shared_ptr<core::state::Store> store,
             menubar::MenuItem account, action::ServicesPtr services = nullptr);
UISubscription SignIn(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                      std::shared_ptr<core::state::Store> store, action::ServicesPtr services = nullptr);
UISubscription AuthorizationError(menubar::Menu bar);

// The account item's title for the stored profile.
std::string formatUserInfo(const core::token::WithProfile& profile);

// What Menu builds with beyond its arguments (tests: the sign-in services,
// the page opener).
struct MenuOptions {
  action::ServicesPtr services;
  core::token::URLOpener open;
  // The services section's proxy and folder (empty: the configuration's).
  std::shared_ptr<core::services::Proxy> proxy;
  std::string servicesDir;
  // Opens addresses and folders for the lower sections (null: the desktop's).
  std::shared_ptr<autostart::Opener> opener;
};

// Builds the menu into bar and registers the sections' subscriptions on
// keeper, which must not run yet. Click tasks end with ctx.
void Menu(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
          std::shared_ptr<updates::Checker> checker, std::shared_ptr<core::state::Store> store,
          std::shared_ptr<core::config::Config> conf, core::logs::Slog logger, MenuOptions opts = {});

}  // namespace desktop::ui
