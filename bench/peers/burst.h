// Bursts of new and idle connections against one system on loopback TCP,
// with raw sockets (no client library in between): how long the first
// call of a connection waits, and how many threads the system runs
// meanwhile.
//
//   auto b = bench::peers::NewConnections(port, proc, 200, 50);
//   auto i = bench::peers::IdleConnections(port, proc, 1000);
#pragma once

#include <string>

#include "bench/peers/processes.h"

namespace bench::peers {

struct Burst {
  double first_p99_ms = 0;  // the first call of each connection, its connect included
  double first_max_ms = 0;
  double later_p99_ms = 0;  // every other call
  int threads_before = 0;
  int threads_peak = 0;     // sampled every millisecond or so during the burst
  int threads_after = 0;    // a second after its end
  int failures = 0;         // calls without a whole 200 answer
};

// clients connections opened at once, each making calls keep-alive GETs
// of /_ping one after another.
Burst NewConnections(int port, const Process& proc, int clients, int calls);
// conns connections opened one by one, each making one call; then every
// one of them makes a second call at the same moment, which is the
// "first" call measured (the others none).
Burst IdleConnections(int port, const Process& proc, int conns);

}  // namespace bench::peers
