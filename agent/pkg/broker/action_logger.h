// A subscription that writes one log line per kind of engine-state action
// (picked servers, obtained and extended leases, passivation, reports...).
//
//   keeper->Subscribe(broker::ActionLoggerSubscription(logger));
#pragma once

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/logs/logger.h"

namespace agent::broker {

keeper::Subscription<EngineState> ActionLoggerSubscription(logs::Slog logger,
                                                           base::Clock& clock = base::RealClock());

}  // namespace agent::broker
