// The engine-state subscriptions that follow engines by lease: while a
// runtime's engine is reachable (EngineStartedAction to
// EngineStoppingAction), its worker's memory is reported and its container
// events are ingested, one piece of work per lease id.
//
//   keeper->Subscribe(usage::SystemUsageSubscription(agentCtx, logger, client));
//   keeper->Subscribe(usage::VelkorEventsSubscription(agentCtx, logger, client));
//
// A lease id may start again (a restarted actor reuses its worker) before
// the stop of its earlier period is seen: each start is paired with one
// stop, so a late stop of the earlier period leaves the newer work running.
// The subscriptions may be called from any task.
#pragma once

#include <memory>

#include "agent/pkg/broker/states.h"
#include "agent/pkg/keeper/keeper.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/usage/usage.h"
#include "base/context.h"

namespace agent::usage {

// Each tunnelled engine's memory, polled every interval.
keeper::Subscription<broker::EngineState> SystemUsageSubscription(const base::Context& ctx, logs::Slog logger,
                                                                  std::shared_ptr<lease::Client> client,
                                                                  base::Duration interval = kPollInterval);

keeper::Subscription<broker::EngineState> VelkorEventsSubscription(const base::Context& ctx, logs::Slog logger,
                                                                   std::shared_ptr<lease::Client> client);

}  // namespace agent::usage
