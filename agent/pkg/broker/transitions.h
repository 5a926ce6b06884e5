// The engine-state transition function and the keeper that applies it.
//
//   auto k = broker::StartKeeper(agent_ctx);    // ends when agent_ctx ends
//   k->Submit(broker::QuotaUpdateAction{{.IsEnabled = true, .TimeRemaining = 3h}});
#pragma once

#include <memory>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/broker/states.h"
#include "agent/pkg/keeper/keeper.h"

namespace agent::broker {

using EngineKeeper = keeper::Keeper<EngineState>;

// The next engine state for an action; the state itself when the action
// changes nothing (no state gives none). Never changes the state given.
EngineStatePtr transitions(const EngineStatePtr& state, const keeper::Action& action);
// As transitions, with "now" read from clock.
keeper::Transition<EngineState> Transitions(base::Clock& clock);

// Creates the engine-state keeper and runs it, on a task of its own, from a
// fresh cloud state bound to ctx: the keeper ends when ctx ends.
std::shared_ptr<EngineKeeper> StartKeeper(const base::Context& ctx, base::Clock& clock = base::RealClock());

}  // namespace agent::broker
