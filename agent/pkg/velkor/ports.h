// Published-port forwarding: every TCP port that a container publishes on
// a remote engine host (a cloud worker, the VM) gets a listener on this
// machine's 127.0.0.1, at the same number when it is free, and each
// connection accepted there is forwarded through a dialer to the port on
// the engine host. PortForwardingMiddleware keeps the listeners in step
// with the containers (start calls, the event stream, list and inspect
// answers, whose host ports it rewrites to the local ones).
//
//   auto ports = velkor::NewPortsManager(tunnel_dial, "0.0.0.0", on_activity);
//   auto chain = velkor::NewMiddlewareChain({velkor::PortForwardingMiddleware(ctx, engine, ports), ...});
//   ...
//   cancel(); ports->Stop();
//
// A ports manager is safe for use from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/localdialer/localdialer.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/net/stream.h"
#include "engine/api/types/container/container.h"

namespace agent::velkor {

// The address every local listener of a published port is on.
inline constexpr char kLocalPortsHost[] = "127.0.0.1";

// Called once per accepted connection with the published port; the
// function it returns gets the forward's result once it has ended.
using ActivityFunc = std::function<std::function<void(base::Error)>(int port)>;

class PortsManager {
 public:
  virtual ~PortsManager() = default;
  // The local port forwarding to the published port, listening when this
  // returns; the same for every caller while the mapping lasts. The mapping
  // ends when ctx ends (its listener closes and the port is forgotten).
  // Fails with "port lookup: ..." when no local port could be listened on.
  // hostIP is the address the engine host publishes the port on: a
  // specific IPv4 address is dialed instead of the manager's host (a port
  // published on the engine host's loopback is reachable there alone);
  // empty, "0.0.0.0" and IPv6 addresses mean the manager's host. The
  // mapping's first caller decides.
  [[nodiscard]] virtual base::Result<uint16_t> ProxyPort(const base::Context& ctx, const std::string& owner,
                                                         uint16_t port, const std::string& hostIP = "") = 0;
  // Releases every mapping.
  virtual void Stop() = 0;
  // Releases the mappings made for owner.
  virtual void StopByOwner(const std::string& owner) = 0;
};

struct PortsOptions {
  // The helper daemon for local ports the system refuses.
  localdialer::Daemon daemon;
  // Logs go here (the process logger when empty).
  logs::Slog logger;
};

// A manager whose forwards dial host:port through dial (network "tcp4"),
// or hostIP:port for a port published on a specific address.
std::shared_ptr<PortsManager> NewPortsManager(base::net::Dialer dial, std::string host, ActivityFunc onActivity,
                                              PortsOptions opts = {});

// How long Forward's dials may take together.
inline constexpr base::Duration kForwardDialTimeout = std::chrono::seconds(10);

// Dials address through dial (5 attempts, back-off from 100 ms, within
// kForwardDialTimeout) and copies
// bytes both ways with local until one direction ends or ctx ends. Closes
// the connection it dialed; local stays the caller's. A normal end is no
// error; otherwise the dial failure, a copy failure or ctx's error.
[[nodiscard]] base::Error Forward(const base::Context& ctx, const base::net::Dialer& dial,
                                  const base::net::StreamPtr& local, const std::string& address);

// The distinct TCP host ports of a container (port bindings and published
// ports; 0 and bindings that do not parse left out).
std::vector<uint16_t> ToTCPPorts(const engine::api::types::container::InspectResponse& c);

// The port forwarding middleware: start, list and inspect routes in front
// of next, and the event-driven sync task, all bounded by ctx. engine
// reaches the same engine directly (not through the agent's endpoint).
Middleware PortForwardingMiddleware(const base::Context& ctx, std::shared_ptr<engine::client::Client> engine,
                                    std::shared_ptr<PortsManager> ports);

}  // namespace agent::velkor
