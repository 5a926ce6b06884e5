// How sections follow the UI state and the running agent: the moment a run
// is entered, whether its agent already ended, and registering on its
// engine-state keeper.
#pragma once

#include <memory>

#include "agent/pkg/broker/states.h"
#include "agent/pkg/keeper/keeper.h"
#include "desktop/pkg/ui/action/state.h"

namespace desktop::ui {

template <typename S, typename P>
const S* As(const std::shared_ptr<P>& p) {
  return dynamic_cast<const S*>(p.get());
}

// RunningState entered from another state: the moment a section registers
// its engine-state subscription on the new agent's keeper.
const action::RunningState* EnteredRunning(const action::UIStatePtr& prev, const action::UIStatePtr& next);

// True when p is none or its agent has ended: its keeper takes nothing any
// more, so it is asked nothing.
bool runEnded(const action::ProcessPtr& p);

// Registers sub on the run's engine-state keeper; nothing for a run that
// already ended, whose keeper would never call it.
void SubscribeRun(const action::RunningState& r, ::agent::keeper::Subscription<::agent::broker::EngineState> sub);

}  // namespace desktop::ui
