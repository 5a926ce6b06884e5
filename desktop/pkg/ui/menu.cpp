/*
 * Builds the tray menu section by section and keeps its status icon in step with the application's
 * state. Menu calls the section builders in display order and registers the subscriptions they
 * return on the UI keeper. Global's subscription picks the icon from the UI state and, on the step
 * into RunningState, adds a second one on that state's agent, so engine states can switch the icon
 * too. Clicks take another path: create gives an item its own task, which waits for a click, runs
 * the handler and then reports the click.
 */
#include "desktop/pkg/ui/menu.h"

#include <cstddef>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/broker/states.h"
#include "agent/pkg/reporting/analytics.h"
#include "base/chan.h"
#include "base/task.h"
#include "desktop/pkg/ui/cloud.h"
#include "desktop/pkg/ui/containers.h"
#include "desktop/pkg/ui/misc.h"
#include "desktop/pkg/ui/runtimes.h"
#include "desktop/pkg/ui/services_menu.h"
#include "desktop/pkg/updates/checker.h"

namespace desktop::ui {

// Generated from resources/icon-*.png by the build.
extern const unsigned char kIconQuestionMark[];
extern const size_t kIconQuestionMarkSize;
extern const unsigned char kIconWarning[];
extern const size_t kIconWarningSize;
extern const unsigned char kIconActive[];
extern const size_t kIconActiveSize;
extern const unsigned char kIconAttention[];
extern const size_t kIconAttentionSize;
extern const unsigned char kIconPlain[];
extern const size_t kIconPlainSize;

namespace broker = core::broker;
using action::UIStatePtr;
using core::keeper::Action;

namespace {

// The length is passed along because PNG data holds zero bytes, at which a plain C-string
// conversion would stop.
std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

// kPlain leaves the switch and shares the last return, so a value outside the enumerators gets the
// plain icon as well.
menubar::Icon IconImage(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::kQuestionMark:
      return {"question-mark", Bytes(kIconQuestionMark, kIconQuestionMarkSize), true};
    case StatusIcon::kWarning:
      return {"warning", Bytes(kIconWarning, kIconWarningSize), true};
    case StatusIcon::kActive:
      return {"active", Bytes(kIconActive, kIconActiveSize), true};
    case StatusIcon::kAttention:
      return {"attention", Bytes(kIconAttention, kIconAttentionSize), true};
    case StatusIcon::kPlain:
      break;
  }
  return {"plain", Bytes(kIconPlain, kIconPlainSize), true};
}

menubar::MenuItem create(const base::Context& ctx, menubar::MenuItem item,
                         std::function<void(menubar::MenuItem)> handler, std::string id, std::string iid) {
  // The task owns copies of what it needs, because create returns while the task goes on waiting
  // for clicks.
  base::Go(
      [ctx, item, handler = std::move(handler), id = std::move(id), iid = std::move(iid)] {
        auto clicks = item.ClickedCh();
        for (;;) {
          bool clicked = false;
          // clicked stays false both when ctx ends and when the channel is closed (ok is false),
          // so either one ends the task.
          base::Select(base::OnRecv(clicks, [&](base::Unit, bool ok) { clicked = ok; }), base::OnDone(ctx));
          if (!clicked) return;
          // While this runs nobody receives on the channel, so further
          // clicks are dropped by the tray rather than queued.
          handler(item);
          // Read after the handler: a box that was unchecked and that the handler ticks is
          // reported with checked = true.
          const auto st = item.State();
          core::reporting::ReportMenuItemClicked(iid, id, st.checked, st.disabled);
        }
      },
      "menu-click-" + std::to_string(item.ID()));
  return item;
}

// The question mark stands until the first action says otherwise. The checker is held weakly, so
// the subscription does not prolong its life, and a null checker simply counts as no update
// available.
UISubscription Global(menubar::Menu bar, std::shared_ptr<updates::Checker> checker) {
  bar.SetIcon(IconImage(StatusIcon::kQuestionMark));
  bar.SetTooltip(kTooltip);
  std::weak_ptr<updates::Checker> weak = checker;
  return [bar, weak](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    // Tested before the state: a failed sign-in can arrive with UnauthenticatedState, which would
    // otherwise put the question mark over the warning.
    if (a.Is<action::FailAction>()) {
      bar.SetIcon(IconImage(StatusIcon::kWarning));
      return;
    }
    // A runtime chosen while stopped leaves a failure's warning as it is.
    if (a.Is<action::ChooseRuntimeAction>()) return;
    const auto* n = next.get();
    if (dynamic_cast<const action::StartingState*>(n) || dynamic_cast<const action::UnauthenticatedState*>(n) ||
        dynamic_cast<const action::DisabledState*>(n) || dynamic_cast<const action::AuthenticatingState*>(n)) {
      bar.SetIcon(IconImage(StatusIcon::kQuestionMark));
      return;
    }
    const auto* running = dynamic_cast<const action::RunningState*>(n);
    // Subscribes just on the step into RunningState. Without the test on prev, each further action
    // while running would add one more subscription to the same agent.
    if (!running || dynamic_cast<const action::RunningState*>(prev.get())) return;
    running->Agent->State()->Subscribe(
        [bar, weak](const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr& next) mutable {
          const auto* n = next.get();
          if (const auto* c = dynamic_cast<const broker::CloudState*>(n)) {
            // Locked afresh on each call, since the checker may be gone by the time an engine
            // state arrives.
            auto checker = weak.lock();
            StatusIcon icon = StatusIcon::kPlain;
            if (c->IsActive()) {
              icon = StatusIcon::kActive;
            } else if (checker && checker->UpdateAvailable()) {
              icon = StatusIcon::kAttention;
            }
            // Comes last so that a failed diagnosis wins: an active cloud state with a failed
            // check shows kAttention, not kActive.
            if (c->DiagnosisRun.FirstFailed()) icon = StatusIcon::kAttention;
            bar.SetIcon(IconImage(icon));
          } else if (dynamic_cast<const broker::EmbeddedState*>(n)) {
            // Here the icon follows the action, not the state: an action other than these three
            // leaves the icon as it was.
            if (a.Is<broker::EmbeddedRuntimeFailedAction>()) {
              bar.SetIcon(IconImage(StatusIcon::kWarning));
            } else if (a.Is<broker::EmbeddedRuntimeStoppedAction>()) {
              bar.SetIcon(IconImage(StatusIcon::kPlain));
            } else if (a.Is<broker::EmbeddedRuntimeStartingAction>()) {
              bar.SetIcon(IconImage(StatusIcon::kActive));
            }
          } else if (dynamic_cast<const broker::LocalState*>(n)) {
            bar.SetIcon(IconImage(StatusIcon::kPlain));
          }
        });
  };
}

void Menu(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
          std::shared_ptr<updates::Checker> checker, std::shared_ptr<core::state::Store> store,
          std::shared_ptr<core::config::Config> conf, core::logs::Slog logger, MenuOptions opts) {
  // A section may hand back an empty subscription, which is skipped rather than registered.
  auto add = [&](UISubscription s) {
    if (s) keeper->Subscribe(std::move(s));
  };
  add(Global(bar, checker));
  TitleAndVersion(bar);
  add(Authorizing(bar, ctx, store, logger, opts.open));
  add(UserInfo(bar, ctx, keeper, store, opts.services));
  add(SignIn(bar, ctx, keeper, store, opts.services));
  add(AuthorizationError(bar));
  bar.AddSeparator();
  add(LocalRuntimes(bar, ctx, keeper, conf, store, logger));
  add(CloudRuntime(bar, ctx, keeper, conf, store, logger));
  add(Start(bar, ctx, keeper, conf, store, opts.services));
  add(Cancel(bar, ctx, keeper, store));
  add(Status(bar));
  bar.AddSeparator();
  add(Containers(bar, ctx, keeper, store));
  Freeze(bar, ctx, conf, store);
  bar.AddSeparator();
  add(Services(bar, ctx, opts.servicesDir.empty() ? conf->ServicesDir() : opts.servicesDir, opts.proxy, store,
               {.logger = logger, .opener = opts.opener}));
  bar.AddSeparator();
  // The fields left out keep their defaults, and the sections then fall back to the system's own
  // choice, such as the current login item or log folder.
  const MiscOptions misc{.logger = logger, .opener = opts.opener, .services = opts.services};
  add(OpenWebTerminal(bar, ctx, store, misc));
  add(OpenDashboard(bar, ctx, store, misc));
  // Takes the keeper and subscribes its autostart entry itself, so there is nothing to add here.
  Preferences(bar, ctx, keeper, conf, store, checker, misc);
  add(Download(bar, ctx, checker, store, misc));
  Help(bar, ctx, store, misc);
  bar.AddSeparator();
  Quit(bar, ctx, keeper, store);
}

}  // namespace desktop::ui
