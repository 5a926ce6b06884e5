// The keep-alive task of a worker connection (internal to the kit).
#pragma once

#include "base/task.h"
#include "rvsdk/connection/connection.h"

namespace rvsdk::connection {

// Every interval, at once when the connection ends, and when a call starts
// waiting on a connection quiet for a second, runs one keep-alive exchange
// of up to 10 attempts. An attempt fails once timeout has passed with no
// answer and no byte from the worker. Reports each round trip, and the
// failure that ends the exchange (then the task ends). Cancelling ctx ends
// it without a report. While a channel waits on a worker silent for
// timeout, the first failed attempt ends the exchange.
base::Task StartKeepAlive(const base::Context& ctx, ssh::ClientPtr client, std::shared_ptr<StatusReporter> reporter,
                          agent::logs::Slog log, base::Duration interval, base::Duration timeout);

}  // namespace rvsdk::connection
