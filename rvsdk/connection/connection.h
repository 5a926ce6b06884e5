// The worker connection kit: turns a leased worker's connect endpoints
// ("tcp://", "ws://", "wss://") into one SSH connection as root, tried in
// the lease's order, and keeps it alive with a keep-alive task that reports
// each round trip and the failure that ends it.
//
//   auto c = rvsdk::connection::Establish(ctx, lease, auth,
//                                         rvsdk::connection::WithStatusReporter(reporter));
//   if (!c) return c.error();            // "all endpoints failed to connect"
//   auto s = (*c)->DialContext(ctx, "unix", "/var/run/velkor.sock");
//   (*c)->Disconnect();
//
// A keep-alive attempt fails only after its time limit has passed with no
// byte from the worker and none of ours taken by the link: an answer late
// behind a stream's data keeps the connection. While a call waits on a
// worker that has sent nothing for that long and nothing of ours is still
// on the way (SSHClient()->AwaitingAnswers(), Silence(), Unsent()), or ours
// wait and none was acknowledged the whole attempt (a dead path), the
// first failed attempt ends the exchange; a call that starts waiting on a
// quiet connection has the worker probed at once. Without a call, a dead
// path ends the connection once our bytes have gone unacknowledged for
// ackTimeout.
//
// The worker's host key is pinned per lease: the first connection of a
// lease records it, and a later connection of the same lease that meets
// another key fails. A Compute may be used from several tasks at once.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/net/stream.h"
#include "base/url/url.h"
#include "rvsdk/ssh/client.h"

namespace rvsdk::connection {

// The ordered worker endpoints of a lease.
class Lease {
 public:
  virtual ~Lease() = default;
  virtual std::vector<base::url::URL> Endpoints() const = 0;
  // The lease id, under which the worker's host key is pinned; "" pins
  // nothing beyond the one connection.
  virtual std::string ID() const = 0;
};

// The login credentials; Credentials must hold a
// std::shared_ptr<rvsdk::ssh::Signer>.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual std::any Credentials() const = 0;
};

// Receives the final keep-alive error and each keep-alive round trip.
// Called from the keep-alive task; a reporter that blocks delays the next
// keep-alive.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void ReportError(const base::Error& err) = 0;
  virtual void ReportLatency(base::Duration d) = 0;
};

// An established worker connection.
class Compute {
 public:
  virtual ~Compute() = default;
  // A channel to network ("tcp" host:port or "unix" path) on the worker.
  [[nodiscard]] virtual base::Result<base::net::StreamPtr> DialContext(const base::Context& ctx,
                                                                       const std::string& network,
                                                                       const std::string& address) = 0;
  // Stops the keep-alive task, then closes the SSH client. Safe to call more
  // than once.
  virtual void Disconnect() = 0;
  virtual ssh::ClientPtr SSHClient() = 0;
};

using ConnectionWrapper = std::function<base::net::StreamPtr(base::net::StreamPtr)>;

// The settings of one Establish call.
struct connectionConfig {
  // Applied to each raw connection before the SSH handshake. Default: the
  // identity.
  ConnectionWrapper wrapConn;
  // Given to the keep-alive task. Default: one that ignores everything.
  std::shared_ptr<StatusReporter> reporter;
  // The SSH signer taken from Auth.
  std::shared_ptr<ssh::Signer> privateKey;
  // Limit for dial plus SSH handshake, per endpoint.
  base::Duration endpointTimeout = std::chrono::seconds(5);
  // Default: the kit's process-wide logger.
  agent::logs::Slog logger;
  // The keep-alive cadence and the limit of one request.
  base::Duration keepAliveInterval = std::chrono::seconds(5);
  base::Duration keepAliveTimeout = std::chrono::seconds(5);
  // Bytes of ours unacknowledged by the worker's side of the TCP
  // connection (the direct one, or the one under a websocket) this long end
  // it: a path that drops every packet is given up on, while a slow link,
  // whose acknowledgements keep coming, is not. Zero: the kernel's own
  // retries (many minutes).
  base::Duration ackTimeout = std::chrono::seconds(10);
};

using Option = std::function<void(connectionConfig&)>;

Option WithConnectionWrapper(ConnectionWrapper wrap);
Option WithStatusReporter(std::shared_ptr<StatusReporter> reporter);
Option WithLogger(agent::logs::Slog logger);

// Tries each endpoint of lease in order and returns the first connection.
// Fails with "invalid credentials type for lease: %T" when the credentials
// are not a signer, and with "all endpoints failed to connect" when no
// endpoint works (each endpoint's failure is logged, not returned).
[[nodiscard]] base::Result<std::shared_ptr<Compute>> Establish(const base::Context& ctx, const Lease& lease,
                                                               const Auth& auth, std::vector<Option> opts = {});

// The host key pinned for lease in this process, if any.
std::optional<ssh::PublicKey> PinnedHostKey(const std::string& lease);
// Pins key for lease as a first connection would, unless a key is pinned
// already (callers that keep pins across processes load theirs with it).
void PinHostKey(const std::string& lease, const ssh::PublicKey& key);

// The error of a connection that met another host key than the one pinned
// for its lease.
inline constexpr base::Kind kHostKeyMismatch{"host key mismatch"};

}  // namespace rvsdk::connection
