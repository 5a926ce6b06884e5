// The engine reverse proxy: the handler that ends every engine API call on
// its way through the agent. It sends the call over a connection from an
// engine dialer (a worker's or the VM's SSH tunnel, a local engine socket),
// streams the answer back with a flush after every write (but the one that
// completes an answer of known length, which leaves with the answer's end:
// a short answer goes out in one write with its head), relays protocol
// switches (attach, exec) both ways with half-closes, and marks every
// engine answer with the lease id:
//
//   auto proxy = velkor::NewAPIProxy(active_ctx, tunnel, lease_id, logs::Logger());
//   auto handler = velkor::NewMiddlewareChain({ports, fsblock})(proxy);
//
// Failures the proxy answers itself (410, 503, 502) carry no lease id and
// the error as the engine API gives its own, {"message": ...}. One proxy
// serves any number of calls at once; it keeps up to 32 idle engine
// connections for reuse and closes every connection one second after its
// lifetime context ends.
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http/handler.h"

namespace agent::velkor {

// The answer header naming the lease that served the call.
inline constexpr char kLeaseIDHeader[] = "x-qxc-lease-id";
// How long a proxy's connections outlive its lifetime context: the calls
// under way have this long to finish.
inline constexpr base::Duration kLifetimeGrace = std::chrono::seconds(1);

// A proxy to the engine dialer reaches. Never fails.
base::http::HandlerPtr NewAPIProxy(const base::Context& lifetime, std::shared_ptr<tunnel::VelkorDialer> dialer,
                                   std::string leaseID, logs::Slog logger);

// The engine of the cloud worker workerID through its tunnel. A dial the
// worker refuses while its connection is up (its engine stopped, its socket
// gone) fails with "the engine on worker <id> is not answering: <cause>";
// one of a connection that has ended, or under an ended context, fails as
// the tunnel's did.
std::shared_ptr<tunnel::VelkorDialer> WorkerEngineDialer(std::shared_ptr<tunnel::Tunnel> tunnel,
                                                         std::string workerID);

}  // namespace agent::velkor
