// The process-wide structured logger. Every part of the program logs through
// Logger(), read at each use so that the logger installed by the logging
// set-up is the one used:
//
//   logs::Logger().Info("Obtained a worker", "worker_id", id);
//   auto log = logs::Logger().With("component", "lease-client");
//
// Until SetLogger runs, Logger() writes plain lines to standard error at info.
#pragma once

#include <functional>

#include "agent/pkg/logs/logger.h"

namespace agent::logs {

// The held logger, taken under the read lock.
Slog Logger();

// Installs logger process-wide, under the write lock: hands it to every
// follower (see AddLoggerFollower), turns the lines of StdLog() and of every
// LibraryLog() into trace records with `source` "stdlog" or the library's
// name, and stores it as the held logger.
void SetLogger(Slog logger);

// Registers a holder that keeps a logger of its own (a library's logging
// package) to be given each logger that SetLogger installs from now on.
void AddLoggerFollower(std::function<void(const Slog&)> follower);

// The logger in place before any SetLogger: plain lines on standard error.
Slog DefaultLogger();

}  // namespace agent::logs
