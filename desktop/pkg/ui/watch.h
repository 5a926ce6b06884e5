// The container watch: while the agent runs, follows the engine event
// stream of the runtime in use through the agent's own endpoint and lists
// the product's containers at the start, after container events, whenever
// the stream is opened again (an engine restarted meanwhile) and at least
// every three minutes. Each list goes to the running agent's
// engine-state keeper as a ContainersDiscoveredAction, where the
// containers section picks it up.
//
//   keeper->Subscribe(ui::watchContainers(shell_ctx));   // once, at start-up
//
// In the cloud every slot with a worker is watched, so containers of any
// slot are counted. A watch ends with its runtime, with the agent's run and
// with the shell's context; none of its submissions outlives it.
//
// The subscription runs on the UI keeper's dispatcher, the agent
// subscriptions on each agent keeper's; the functions below may be called
// from any task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "base/clock.h"
#include "base/context.h"
#include "desktop/pkg/ui/menu.h"
#include "engine/api/types/container/container.h"

namespace desktop::ui {

// The label every container of the product carries (any value), and the
// one of its resource reaper, which is never listed.
inline constexpr char kProductLabel[] = "org.quorvane";
inline constexpr char kReaperLabel[] = "org.quorvane.kelmo";

// A container list of the watch. No list at all ("not set": no answer yet,
// no engine to watch, or the watch just stopped) is not an empty list (the
// runtime has none of the product's containers). Newest first.
struct ContainersDiscoveredAction {
  std::optional<std::vector<engine::api::types::container::Summary>> containers;
  // The watch that listed it: a list that reaches the keeper after its watch
  // ended (behind the list's clearing) is stale and changes nothing.
  std::optional<base::Context> watch;
};

// What tests change.
struct WatchOptions {
  base::Duration listInterval = std::chrono::seconds(180);
  base::Duration listTimeout = std::chrono::seconds(5);
  // The longest wait before an event stream is opened again: an engine that
  // comes back is followed (and listed) again within about this long.
  base::Duration maxEventRetryDelay = std::chrono::seconds(2);
};

// The UI-keeper subscription of the shell: one agent subscription per agent
// run, one watch at a time. Every watch's context derives from ctx.
UISubscription watchContainers(const base::Context& ctx, WatchOptions opts = {});

// For one engine-state keeper call: whether the current watch ends and the
// list becomes not set (a runtime change, or a cloud state without a slot
// that has a worker), and whether a new watch starts (a lease obtained or
// passivated with some slot still serving in the cloud, a started embedded
// VM, a new local runtime). Both may hold at once.
bool shouldCancelWatch(const core::keeper::Action& a, const core::broker::EngineStatePtr& prev,
                       const core::broker::EngineStatePtr& next);
bool shouldDoWatch(const core::keeper::Action& a, const core::broker::EngineStatePtr& prev,
                   const core::broker::EngineStatePtr& next);

// The cloud slots a watch of state covers: active, with a lease. Empty for
// the other runtimes.
std::vector<int> watchedSlots(const core::broker::EngineStatePtr& state);

// Runs one watch on the calling task until ctx ends. With no slots it uses
// the process's internal clients; with slots, clients of its own bound to
// each slot, whose lists are merged.
void doWatchContainers(const base::Context& ctx, const std::string& runtime, const action::ProcessPtr& p,
                       std::vector<int> slots = {}, WatchOptions opts = {});

}  // namespace desktop::ui
