// The connection kit's own logger holder: what the kit logs through unless
// a caller gives it a logger. It starts as the process's logger and follows
// every logger the agent's logging set-up installs later.
//
//   rvsdk::log::Logger().Debug("Connecting via TCP...", "endpoint", url);
//   rvsdk::log::SetLogger(my_logger);   // redirect the kit only
//
// Safe to use from any task: the holder is read under a read-write lock.
#pragma once

#include "agent/pkg/logs/logger.h"

namespace rvsdk::log {

// The held logger.
agent::logs::Slog Logger();
// Replaces the held logger.
void SetLogger(agent::logs::Slog logger);

}  // namespace rvsdk::log
