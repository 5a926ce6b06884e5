/*
 * Offers the embedded runtime and the engines found in the CLI contexts as checkable menu items,
 * and carries a click to the running agent, or to the UI keeper when none runs. Clicks and process
 * changes meet in one loop, over channels in a shared Section; engine lists pass from discovery to
 * the menu in the same way. Marks and titles come back through subscriptions: one on the UI keeper
 * sees a run begin, then subscribes to that run's engine states. The click loop must be running
 * before the section's subscription is first called, since that call waits for the loop to take
 * the process.
 */
#include "desktop/pkg/ui/runtimes.h"
#include "desktop/pkg/ui/follow.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <typeinfo>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/broker/states.h"
#include "base/task.h"

namespace desktop::ui {

namespace broker = core::broker;
using action::UIStatePtr;
using core::keeper::Action;
using velkorclient::LocalRuntime;

namespace {

constexpr char kLocalTitle[] = "Containers running locally";
constexpr char kEmbeddedTitle[] = "Embedded Runtime (Experimental)";

// Both absent, or both of one state type.
template <typename P>
bool SameKind(const P& a, const P& b) {
  if (!a || !b) return !a && !b;
  // Compares dynamic types, not contents: going from local engine "a" to local engine "b" counts
  // as the same kind, so code that cares which engine runs must compare names itself.
  return typeid(*a) == typeid(*b);
}

// Held through a shared_ptr by the tasks and the section's subscription, so it lasts until the
// last of them lets go. Processes and selections lead to the click-watch task, lists from
// discovery to the item task.
struct Section {
  base::Context ctx;
  base::CancelFunc cancel;
  base::Chan<action::ProcessPtr> processes = base::MakeChan<action::ProcessPtr>();
  base::Chan<selectedRuntime> selections = base::MakeChan<selectedRuntime>();
  base::Chan<std::vector<LocalRuntime>> lists = base::MakeChan<std::vector<LocalRuntime>>();

  // Waits until the click-watch task holds p, or the section has ended.
  void HandOver(action::ProcessPtr p) const {
    // The UI keeper's dispatcher waits here; without the second case it would hang once the
    // click-watch task had ended.
    base::Select(base::OnSend(processes, std::move(p), [](base::Error) {}), base::OnDone(ctx));
  }
  RuntimeSelection Selection() const {
    // Captures the context and the channel, not the Section. Click handlers follow the shell's
    // context and can outlast the section; a late click then finds c ended and returns instead of
    // waiting for a receiver that is gone.
    return [c = ctx, s = selections](const std::string& type, const std::string& name, const std::string& host) {
      base::Select(base::OnSend(s, selectedRuntime{type, name, host}, [](base::Error) {}), base::OnDone(c));
    };
  }
};

// The item task: one item per engine name, shown while the name is listed.
void FollowLocalRuntimes(std::shared_ptr<Section> sec, menubar::MenuItem local, base::Context click_ctx,
                         std::weak_ptr<UIKeeper> keeper, std::shared_ptr<core::state::Store> store) {
  std::map<std::string, menubar::MenuItem> items;
  std::map<std::string, LocalRuntime> last;
  const RuntimeSelection select = sec->Selection();
  // The loop has no other exit: it ends when discovery closes the channel.
  while (auto list = sec->lists.Recv()) {
    std::map<std::string, LocalRuntime> now;
    // Keyed by name, so if two entries share one, the later wins and a single item results.
    for (auto& rt : *list) now[rt.Name] = rt;
    if (now == last) continue;
    for (const auto& [name, rt] : now) {
      // Items are hidden, never removed, because their subscriptions stay registered. With the
      // lists {a, b}, {b}, {a, b}, item a is made once, hidden, then shown again, not subscribed
      // twice.
      if (auto it = items.find(name); it != items.end()) {
        it->second.Show();
        continue;
      }
      auto [item, sub] = localRuntimeMenuItem(local, click_ctx, rt.Name, rt.Host, rt.IsCurrectContext, select, store);
      // Outside the UI dispatcher: registering waits for it.
      if (auto k = keeper.lock()) k->Subscribe(std::move(sub));
      items.emplace(name, item);
    }
    for (auto& [name, item] : items)
      if (!now.count(name)) item.Hide();
    last = std::move(now);
  }
}

}  // namespace

void discoverLocalRuntimes(const base::Context& section, base::Chan<std::vector<LocalRuntime>> lists,
                           base::Clock& clock, base::Duration interval) {
  auto ticker = clock.NewTicker(interval);
  for (;;) {
    bool ticked = false;
    base::Select(base::OnRecv(ticker->C(), [&](base::Time) { ticked = true; }), base::OnDone(section));
    // The tick may be the case taken even though the section has ended too, so its end is checked
    // again before the contexts are read.
    if (!ticked || section.Err()) break;
    auto list = velkorclient::LocalRuntimes();
    bool taken = false;
    // taken stays false both when the section ends and when the send fails, and either stops the
    // loop. A slow receiver delays the next read, so lists do not pile up.
    base::Select(base::OnSend(lists, std::move(list), [&](base::Error err) { taken = !err; }),
                 base::OnDone(section));
    if (!taken) break;
  }
  ticker->Stop();
  lists.Close().Ignore();
}

void watchLocalRuntimeClicks(const base::Context& section, base::Chan<action::ProcessPtr> processes,
                             base::Chan<selectedRuntime> selections,
                             std::function<void(const selectedRuntime&)> whileStopped) {
  action::ProcessPtr held;
  for (;;) {
    bool done = false;
    std::optional<selectedRuntime> chosen;
    // Each pass takes one event. Since processes and choices share this loop, held cannot change
    // during a switch; a further click or HandOver waits until SwitchTo returns.
    base::Select(base::OnRecv(selections, [&](selectedRuntime s) { chosen = std::move(s); }),
                 base::OnRecv(processes, [&](action::ProcessPtr p) { held = std::move(p); }),
                 base::OnDone(section, [&] { done = true; }));
    if (done) return;
    if (!chosen) continue;
    // held is null before the first hand-over and after HandOver(nullptr). runEnded has to be true
    // for null, as held is dereferenced below.
    if (runEnded(held)) {
      if (whileStopped) whileStopped(*chosen);
      continue;
    }
    // Returns once the agent is ready (or has ended) and the switch is submitted.
    held->Instance()->SwitchTo(chosen->runtimeType, chosen->name, chosen->host);
  }
}

std::pair<menubar::MenuItem, UISubscription> localRuntimeMenuItem(menubar::MenuItem local, const base::Context& ctx,
                                                                  const std::string& name, const std::string& host,
                                                                  bool current, RuntimeSelection select,
                                                                  std::shared_ptr<core::state::Store> store) {
  (void)current;  // the check mark follows the running agent, not the CLI
  auto item = local.AddSubMenuItemCheckbox(fmt::format("{} ({})", name, host), "", false);
  create(
      ctx, item, [select, name, host](menubar::MenuItem) { select(std::string(broker::kRuntimeLocal), name, host); },
      "local-runtime", store->InstallationID());
  UISubscription sub = [item, name](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    if (const auto* c = a.As<action::ChooseRuntimeAction>()) {
      // Chosen for the next start: the mark shows which.
      if (!As<action::DisabledState>(next)) return;
      // Each item judges for itself: when local "b" is chosen, item "b" checks and item "a"
      // unchecks, without knowing of each other.
      if (c->runtimeType == broker::kRuntimeLocal && c->name == name) {
        item.Check();
      } else {
        item.Uncheck();
      }
      return;
    }
    const auto* r = EnteredRunning(prev, next);
    if (!r) return;
    SubscribeRun(*r, [item, name](const Action&, const broker::EngineStatePtr& ep,
                                  const broker::EngineStatePtr& en) mutable {
      if (const auto* l = As<broker::LocalState>(en)) {
        const auto* pl = As<broker::LocalState>(ep);
        // The same engine as before leaves the mark alone. From "a" to "b" the names differ, so
        // both items update; coming from cloud, pl is null and the mark is set afresh.
        if (pl && pl->Runtime.Name == l->Runtime.Name) return;
        if (l->Runtime.Name == name) {
          item.Check();
        } else {
          item.Uncheck();
        }
        return;
      }
      if (SameKind(ep, en)) return;
      item.Uncheck();
    });
  };
  return {item, std::move(sub)};
}

UISubscription EmbeddedRuntime(menubar::MenuItem local, const base::Context& ctx,
                               std::shared_ptr<core::state::Store> store, std::shared_ptr<UIKeeper> keeper,
                               RuntimeSelection select) {
  const std::string iid = store->InstallationID();
  auto item = local.AddSubMenuItemCheckbox(kEmbeddedTitle, "", true);
  create(
      ctx, item,
      [select](menubar::MenuItem) {
        select(std::string(broker::kRuntimeEmbedded), std::string(broker::kRuntimeEmbedded), "");
      },
      "embedded-runtime", iid);
  // The click handlers hold the keeper weakly, so a menu item does not keep it alive; a click
  // after its end does nothing.
  std::weak_ptr<UIKeeper> weak = keeper;
  auto logs = item.AddSubMenuItem("Open logs...");
  create(
      ctx, logs,
      [weak](menubar::MenuItem) {
        if (auto k = weak.lock()) k->Submit(action::OpenEmbeddedLogsAction{});
      },
      "open-embedded-runtime-logs", iid);
  auto reset = item.AddSubMenuItem("Factory reset");
  create(
      ctx, reset,
      [weak](menubar::MenuItem) {
        if (auto k = weak.lock()) k->Submit(action::ResetEmbeddedRuntimeAction{});
      },
      "reset-embedded-runtime", iid);
  return [item](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    if (const auto* c = a.As<action::ChooseRuntimeAction>()) {
      if (!As<action::DisabledState>(next)) return;
      if (c->runtimeType == broker::kRuntimeEmbedded) {
        item.Check();
      } else {
        item.Uncheck();
      }
      return;
    }
    const auto* r = EnteredRunning(prev, next);
    if (!r) return;
    SubscribeRun(*r, [item](const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr& en) mutable {
      if (!As<broker::EmbeddedState>(en)) {
        item.Uncheck();
        // Puts the plain title back, so that "(Failed...)" or "(Started)" does not linger while
        // another engine runs.
        item.SetTitle(kEmbeddedTitle);
        return;
      }
      item.Check();
      // Other actions in EmbeddedState keep the last title.
      if (a.Is<broker::EmbeddedRuntimeStartingAction>()) {
        item.SetTitle("Embedded Runtime (Starting...)");
      } else if (a.Is<broker::EmbeddedRuntimeStartedAction>()) {
        item.SetTitle("Embedded Runtime (Started)");
      } else if (a.Is<broker::EmbeddedRuntimeStoppedAction>()) {
        item.SetTitle("Embedded Runtime (Idle)");
      } else if (a.Is<broker::EmbeddedRuntimeFailedAction>()) {
        item.SetTitle("Embedded Runtime (Failed. Please check logs)");
      }
    });
  };
}

UISubscription LocalRuntimes(menubar::Menu bar, const base::Context& ctx, std::shared_ptr<UIKeeper> keeper,
                             std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                             core::logs::Slog logger) {
  auto sec = std::make_shared<Section>();
  // Derived from ctx, so the tasks also end with the shell.
  std::tie(sec->ctx, sec->cancel) = base::WithCancel(ctx);
  std::weak_ptr<UIKeeper> weakKeeper = keeper;
  // A choice while no agent runs is for the next start; the UI keeper
  // stores it, and only while stopped.
  auto whileStopped = [weakKeeper, store](const selectedRuntime& r) {
    if (auto k = weakKeeper.lock())
      k->Submit(action::ChooseRuntimeAction{.store = store, .runtimeType = r.runtimeType, .name = r.name});
  };
  base::Go([sec, whileStopped] { watchLocalRuntimeClicks(sec->ctx, sec->processes, sec->selections, whileStopped); },
           "local-runtime-clicks");

  auto local = bar.AddMenuItemCheckbox(kLocalTitle, "", false);

  if (conf->Get().EmbeddedRuntime.Enabled) {
    // Registering waits for the UI dispatcher, so LocalRuntimes must not be called on it.
    keeper->Subscribe(EmbeddedRuntime(local, ctx, store, keeper, sec->Selection()));
  }

  std::weak_ptr<UIKeeper> weak = keeper;
  base::Go([sec, local, ctx, weak, store] { FollowLocalRuntimes(sec, local, ctx, weak, store); },
           "local-runtime-items");
  base::Go([sec] { discoverLocalRuntimes(sec->ctx, sec->lists); }, "local-runtime-discovery");

  return [sec, local, conf, store, logger](const Action& a, const UIStatePtr& prev,
                                           const UIStatePtr& next) mutable {
    if (!a && !next) {
      // The keeper's last call: no state follows, so nothing is left to watch.
      sec->cancel();
      return;
    }
    if (const auto* c = a.As<action::ChooseRuntimeAction>()) {
      if (!As<action::DisabledState>(next)) return;
      if (c->runtimeType == broker::kRuntimeLocal || c->runtimeType == broker::kRuntimeEmbedded) {
        local.Check();
      } else {
        local.Uncheck();
      }
      return;
    }
    // Actions that keep the kind of state stop here, so a run is handed over and subscribed to on
    // entry, not again on each action.
    if (SameKind(prev, next)) return;
    // Drops the old process first on every change of kind. Entering RunningState sends null and
    // then the agent; after any other change, choices go to whileStopped.
    sec->HandOver(nullptr);
    if (const auto* r = As<action::RunningState>(next)) {
      sec->HandOver(r->Agent);
      SubscribeRun(*r, [local](const Action&, const broker::EngineStatePtr& ep,
                               const broker::EngineStatePtr& en) mutable {
        // A null en must stop here: whatever is not CloudState counts as local below, so it would
        // check and show the item.
        if (!en || SameKind(ep, en)) return;
        if (As<broker::CloudState>(en)) {
          // On cloud the item is an offer: unchecked, but enabled so that its submenu can switch
          // to a local engine.
          local.SetTitle("Run containers locally");
          local.Uncheck();
          local.Enable();
          local.Show();
          return;
        }
        local.SetTitle(kLocalTitle);
        local.Check();
        // Enabled while running, or the other engines could not be chosen.
        local.Enable();
        local.Show();
      });
      return;
    }
    if (As<action::CleanupState>(next)) {
      // Ends the click-watch and discovery tasks directly, and the item task through the list
      // channel that discovery closes.
      sec->cancel();
      return;
    }
    if (As<action::StartingState>(next)) {
      // Entering RunningState does not show the item again by itself; the first engine state
      // reported by the run does.
      local.Hide();
      return;
    }
    local.SetTitle(kLocalTitle);
    // Worked out anew from the store's current state, so the mark reflects a choice stored
    // earlier.
    const auto rt = initialRuntime(*conf, logger, store->State());
    if (rt.runtimeType == broker::kRuntimeLocal || rt.runtimeType == broker::kRuntimeEmbedded) local.Check();
    // Stopped (after a failure too), its submenu chooses the runtime of the
    // next start: without it a failing cloud would be the only way on.
    if (As<action::DisabledState>(next)) {
      local.Enable();
    } else {
      // Outside DisabledState the UI keeper stores no choice, so with no agent running a click
      // here could have no effect.
      local.Disable();
    }
    local.Show();
  };
}

}  // namespace desktop::ui
