/*
 * Builds the cloud, start, cancel and status entries of the menu and keeps them in step with two
 * state machines. Each function adds its items, wires the clicks and returns a subscription that
 * is called with an action and the UI state before and after it. On entering the running state,
 * the cloud and status entries also subscribe to the run's engine states, and those callbacks then
 * set the items until the run ends. Clicks change no state themselves: they submit an action to
 * the UI keeper or ask the running agent to switch.
 */
#include "desktop/pkg/ui/cloud.h"

#include <fmt/format.h>

#include <mutex>
#include <typeinfo>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/broker/states.h"
#include "desktop/pkg/ui/cloud_menu.h"
#include "desktop/pkg/ui/run.h"
#include "desktop/pkg/ui/runtimes.h"
#include "desktop/pkg/ui/watch.h"
#include "desktop/pkg/ui/follow.h"

namespace desktop::ui {

namespace broker = core::broker;
using action::UIStatePtr;
using core::keeper::Action;

namespace {

constexpr char kCloudTitle[] = "Quorvane Cloud";
constexpr char kRunWithCloudTitle[] = "Run with Quorvane Cloud";

// The container watch's list of the runtime's containers.
bool IsContainerList(const Action& a) { return a.Is<ContainersDiscoveredAction>(); }

// A failure that arrives once the agent is already stopped (one of a start
// that was cancelled or superseded) changes no state, so it changes no text.
bool IgnoredFailure(const Action& a, const UIStatePtr& prev) {
  return a.Is<action::FailAction>() && As<action::DisabledState>(prev);
}

bool CloudAllowed(const core::state::State& stored) { return !stored.IsQXCDisabled(); }

// The running agent's process, written by the UI dispatcher and read by the
// run-with-cloud click task.
class HeldProcess {
 public:
  void Set(action::ProcessPtr p) {
    std::lock_guard lk(mu_);
    p_ = std::move(p);
  }
  // Gives a copy of the pointer, so the caller works with the process without holding the lock,
  // even if Set replaces it meanwhile.
  action::ProcessPtr Get() const {
    std::lock_guard lk(mu_);
    return p_;
  }

 private:
  mutable std::mutex mu_;  // guards p_
  action::ProcessPtr p_;
};

}  // namespace

// Gives the suffix for a menu title, with its leading space, or nothing when no quota applies.
std::string quotaProgress(bool enabled, base::Duration remaining) {
  if (!enabled) return "";
  // Zero and below are handled here, so the rounding below only sees positive values and gives at
  // least 1.
  if (remaining <= base::Duration::zero()) return " (free monthly quota exhausted)";
  const auto minute = std::chrono::duration_cast<base::Duration>(std::chrono::minutes(1));
  // Rounds up to whole minutes by adding a minute less one tick before dividing: 60 seconds give
  // 1, 61 seconds give 2 and a single second gives 1, so time that is left is never shown as 0.
  const auto minutes = (remaining + minute - base::Duration(1)) / minute;
  return fmt::format(" ({} free minutes remaining)", minutes);
}

// Sets the item either way, so a change of the stored setting also takes back an earlier Enable.
void enableIfAllowed(menubar::MenuItem item, const core::state::State& stored) {
  if (CloudAllowed(stored)) {
    item.Enable();
  } else {
    item.Disable();
  }
}

// Two items share one place: the checked cloud entry with its submenu while the cloud is the
// runtime, and the run-with-cloud entry otherwise. Each branch that shows one hides the other, and
// both are hidden while starting.
UISubscription CloudRuntime(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                            std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                            core::logs::Slog logger) {
  const std::string iid = store->InstallationID();
  auto cloud = bar.AddMenuItemCheckbox(kCloudTitle, "", false);
  auto run = bar.AddMenuItemCheckbox(kRunWithCloudTitle, "", false);
  auto held = std::make_shared<HeldProcess>();
  // The click handler holds the keeper weakly, so it does not keep it alive; a click after the
  // keeper is gone does nothing.
  std::weak_ptr<UIKeeper> weak = keeper;
  create(
      ctx, run,
      [held, weak, store](menubar::MenuItem) {
        // Taken once and used for both the test and the switch, so a run that ends in between
        // cannot turn p into null. Outside a run p is null, and runEnded must be true for it, as
        // the switch dereferences p.
        auto p = held->Get();
        const std::string qxc(broker::kRuntimeQXC);
        if (runEnded(p)) {
          // Stopped: the cloud is the runtime of the next start.
          if (auto k = weak.lock()) k->Submit(action::ChooseRuntimeAction{.store = store, .runtimeType = qxc});
          return;
        }
        p->Instance()->SwitchTo(qxc, qxc, "");
      },
      "cloud-runtime", iid);

  // The submenu parts may give an empty subscription, which must not reach the keeper.
  auto add = [&](UISubscription s) {
    if (s) keeper->Subscribe(std::move(s));
  };
  add(ConnectionInfo(cloud, iid));
  add(Turbo(cloud, keeper, conf, store));
  if (conf->ConnectEnabled()) add(ConnectToWorker(cloud, ctx, store));
  add(SelfDiagnosis(cloud, conf, store, logger));

  // Given back to the caller to subscribe, unlike the submenu parts above, which are already
  // subscribed.
  return [cloud, run, held, conf, store, logger](const Action&, const UIStatePtr& prev,
                                                 const UIStatePtr& next) mutable {
    if (const auto* r = As<action::RunningState>(next)) {
      // Only the entry into the running state subscribes to the run. Doing so on each later action
      // would pile up callbacks for the same run.
      if (As<action::RunningState>(prev)) return;
      held->Set(r->Agent);
      SubscribeRun(*r, [cloud, run, store](const Action& a, const broker::EngineStatePtr& ep,
                                           const broker::EngineStatePtr& en) mutable {
        // Container lists change neither the runtime nor the quota shown here, so they are skipped
        // along with a missing engine state.
        if (!en || IsContainerList(a)) return;
        const auto stored = store->State();
        if (As<broker::CloudState>(en)) {
          // Already in the cloud: only the remaining quota can have changed, so the item's check
          // mark and visibility are left alone.
          if (As<broker::CloudState>(ep)) {
            cloud.SetTitle(std::string(kCloudTitle) + quotaProgress(en->Quota.IsEnabled, en->Quota.TimeRemaining));
            return;
          }
          cloud.Check();
          cloud.Enable();
          cloud.Show();
          run.Hide();
          return;
        }
        // The block by the admin takes the place of the quota text, and the same stored state
        // decides below whether the item is enabled, so text and item agree.
        const std::string suffix = CloudAllowed(stored)
                                       ? quotaProgress(en->Quota.IsEnabled, en->Quota.TimeRemaining)
                                       : std::string(" (disabled by admin)");
        run.SetTitle(kRunWithCloudTitle + suffix);
        run.Uncheck();
        enableIfAllowed(run, stored);
        run.Show();
        cloud.Hide();
      });
      return;
    }
    // Reached only when the UI is not running. From here a click chooses the runtime of the next
    // start instead of switching an agent that has gone.
    held->Set(nullptr);
    if (As<action::StartingState>(next)) {
      cloud.Hide();
      run.Hide();
      return;
    }
    // With no engine state to follow, the items show the runtime that the next start would use.
    const auto rt = initialRuntime(*conf, logger, store->State());
    if (rt.runtimeType == broker::kRuntimeQXC) {
      cloud.Check();
      // Shown as the choice already made, but not usable while there is no run.
      cloud.Disable();
      cloud.Show();
      run.Hide();
    } else {
      run.Uncheck();
      // Stopped, it chooses the cloud for the next start.
      if (As<action::DisabledState>(next)) {
        enableIfAllowed(run, store->State());
      } else {
        // Neither running, starting nor disabled: a choice cannot be taken now, so the item stays
        // visible but greyed out.
        run.Disable();
      }
      run.Show();
      cloud.Hide();
    }
  };
}

UISubscription Start(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                     std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                     action::ServicesPtr services) {
  auto item = bar.AddMenuItem("Start");
  std::weak_ptr<UIKeeper> weak = keeper;
  create(
      ctx, item,
      [weak, conf, store, services](menubar::MenuItem) {
        // The action carries the locked, owning pointer, so the keeper stays alive for as long as
        // the action holds it.
        if (auto k = weak.lock())
          k->Submit(action::StartAction{.keeper = k, .conf = conf, .store = store, .services = services});
      },
      "start", store->InstallationID());
  return [item](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    // Choosing a runtime while stopped must not touch the title: after a failure it would turn the
    // restart text back into "Start". A late failure must not do the opposite after a cancelled
    // start.
    if (IgnoredFailure(a, prev) || a.Is<action::ChooseRuntimeAction>()) return;
    if (!As<action::DisabledState>(next)) {
      item.Disable();
      item.Hide();
      return;
    }
    // The title follows the action that led here: a failure offers a restart, and other ways of
    // stopping give the plain text.
    item.SetTitle(a.Is<action::FailAction>() ? "\u26A0\uFE0E Restart" : "Start");
    item.Enable();
    item.Show();
  };
}

UISubscription Cancel(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                      std::shared_ptr<core::state::Store> store) {
  auto item = bar.AddMenuItem("Starting... (cancel)");
  // Hidden until the first starting state arrives, as nothing can be cancelled before that.
  item.Hide();
  std::weak_ptr<UIKeeper> weak = keeper;
  create(
      ctx, item,
      [weak](menubar::MenuItem it) {
        // Disabled first: a second click cannot reach the keeper meanwhile.
        it.Disable();
        if (auto k = weak.lock()) k->Submit(action::DisableAction{});
      },
      "cancel-start", store->InstallationID());
  return [item](const Action&, const UIStatePtr&, const UIStatePtr& next) mutable {
    if (As<action::StartingState>(next)) {
      // Undoes the Disable of an earlier click; without it the item would stay unusable at the
      // next start.
      item.Enable();
      item.Show();
    } else {
      item.Hide();
    }
  };
}

UISubscription Status(menubar::Menu bar) {
  auto item = bar.AddMenuItem("Status");
  // A line of text only, so it is never enabled.
  item.Disable();
  item.Hide();
  return [item](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    // Without this, the error of a start the user has cancelled would appear although the agent
    // was stopped on purpose.
    if (IgnoredFailure(a, prev)) return;
    if (As<action::DisabledState>(next)) {
      // A failure's text stays until the state changes.
      if (const auto* f = a.As<action::FailAction>()) {
        item.SetTitle(action::StatusText(f->err));
        item.Show();
      }
      return;
    }
    if (const auto* r = EnteredRunning(prev, next)) {
      // Whether the line shows a cloud check's failure: it belongs to the
      // cloud, and goes when the run leaves it. Written and read on the
      // engine keeper's dispatcher only.
      auto checkShown = std::make_shared<bool>(false);
      SubscribeRun(*r, [item, checkShown](const Action& a, const broker::EngineStatePtr&,
                                          const broker::EngineStatePtr& en) mutable {
        // Clearing the flag marks the text as not being a check's, so leaving the cloud does not
        // hide the reason for the denial.
        if (const auto* d = a.As<broker::AccessDeniedAction>()) {
          *checkShown = false;
          item.SetTitle(d->ShortReason);
          item.Show();
          return;
        }
        const auto* c = As<broker::CloudState>(en);
        if (!c) {
          // Hides the line only if a failed check put it there. With no engine state it is left as
          // it is.
          if (en && *checkShown) {
            *checkShown = false;
            item.Hide();
          }
          return;
        }
        // Evaluated on each cloud state, so a later run without a failure clears the line again.
        if (const auto* failed = c->DiagnosisRun.FirstFailed()) {
          *checkShown = true;
          item.SetTitle("Check failed: " + failed->Name);
          item.Show();
        } else {
          *checkShown = false;
          item.Hide();
        }
      });
      return;
    }
    // Still in the same run: the engine callback above owns the line, and hiding it here would
    // wipe its text.
    if (As<action::RunningState>(next)) return;
    // Other states, such as starting, clear what an earlier failure left.
    item.Hide();
  };
}

}  // namespace desktop::ui
