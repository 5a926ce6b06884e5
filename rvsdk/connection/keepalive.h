// The keep-alive task of a worker connection (internal to the kit).
#pragma once

#include "base/task.h"
#include "rvsdk/connection/connection.h"

namespace rvsdk::connection {

// Every interval, and at once when the connection ends, runs one keep-alive
// exchange of up to 10 attempts, each bounded by timeout; reports each round
// trip, and the failure that ends the exchange (then the task ends).
// Cancelling ctx ends it without a report. While waiting() holds, the
// first failed attempt ends the exchange.
base::Task StartKeepAlive(const base::Context& ctx, ssh::ClientPtr client, std::shared_ptr<StatusReporter> reporter,
                          agent::logs::Slog log, base::Duration interval, base::Duration timeout,
                          std::function<bool()> waiting = nullptr);

}  // namespace rvsdk::connection
