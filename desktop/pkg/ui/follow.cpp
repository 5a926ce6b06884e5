/*
 * Recognises a run's start by comparing two successive UI states, and hands subscriptions to its
 * agent's keeper unless that agent is done.
 */
#include "desktop/pkg/ui/follow.h"

#include <optional>

#include "desktop/pkg/ui/agent/agent.h"

namespace desktop::ui {

const action::RunningState* EnteredRunning(const action::UIStatePtr& prev, const action::UIStatePtr& next) {
  if (As<action::RunningState>(prev)) return nullptr;
  return As<action::RunningState>(next);
}

bool runEnded(const action::ProcessPtr& p) {
  if (!p) return true;
  std::optional<base::Unit> v;
  // TryRecv returns at once, so asking never blocks the caller.
  return p->Done().TryRecv(&v);
}

void SubscribeRun(const action::RunningState& r, ::agent::keeper::Subscription<::agent::broker::EngineState> sub) {
  if (runEnded(r.Agent)) return;
  if (auto k = r.Agent->State()) k->Subscribe(std::move(sub));
}

}  // namespace desktop::ui
