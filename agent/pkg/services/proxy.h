// The services proxy: one loopback listener per local port that the valid
// service files bind, each connection forwarded to the published port of
// the running container that the services of that port select (target.h),
// found through the agent's engine endpoint.
//
//   auto proxy = services::NewProxy(logs::Logger());
//   base::Go([&] { (void)proxy->Start(ctx, watcher); });
//   proxy->PointTo("tcp://127.0.0.1:41234");           // each time the agent runs
//   auto [c, ok] = proxy->Resolve(ctx, "postgres");   // for the menu
//
// Listeners follow the configuration: a port whose targets change is closed
// and opened again; connections already open keep going until they end.
// Any task may call PointTo, Resolve and Status at any time; Start runs on
// one task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/services/directory.h"
#include "agent/pkg/services/service.h"
#include "agent/pkg/services/target.h"
#include "base/chan.h"
#include "base/context.h"

namespace agent::services {

// Close, PointTo, Port and Targets may be called from any task.
class PortListener {
 public:
  virtual ~PortListener() = default;
  // Stops accepting and frees the port; connections in flight go on until
  // they end.
  virtual void Close() = 0;
  // Close, and ends the connections in flight too.
  virtual void Abort() = 0;
  virtual void PointTo(const std::string& addr) = 0;
  virtual uint16_t Port() const = 0;
  virtual const services::Targets& Targets() const = 0;
};

using ListenFunc = std::function<base::Result<std::shared_ptr<PortListener>>(
    const portMapping& pm, const std::string& addr, const logs::Slog& log)>;

// Opens a listener on 127.0.0.1 at pm's port; each connection is forwarded
// on a task of its own under the listener's context.
[[nodiscard]] base::Result<std::shared_ptr<PortListener>> Listen(const portMapping& pm, const std::string& addr,
                                                                 const logs::Slog& log);

// What the menu shows of one service of the last configuration applied.
// A plain value.
struct ServiceStatus {
  Service service;  // as read; String() gives the row's text
  // Why the service does not work: its own error when invalid, else the
  // failure to listen on one of its ports; empty when all are listening.
  base::Error err;
  // Its local ports that have a listener.
  std::vector<uint16_t> listening;
};

class Proxy {
 public:
  using Option = std::function<void(Proxy&)>;

  // Tests replace how a port is listened on.
  static Option WithListen(ListenFunc listen) {
    return [listen = std::move(listen)](Proxy& p) { p.listen_ = listen; };
  }
  // Called on the proxy's task after each configuration has been applied.
  static Option WithApplied(std::function<void(const Config&)> fn) {
    return [fn = std::move(fn)](Proxy& p) { p.applied_ = fn; };
  }

  // Points the proxy and every listener at the agent's engine address.
  void PointTo(const std::string& addr);
  // Runs until ctx ends, applying each configuration of w; closes every
  // listener and w on the way out. Gives ctx's error.
  [[nodiscard]] base::Error Start(const base::Context& ctx, const std::shared_ptr<ConfigWatcher>& w);
  // The container that currently serves the named service, if any.
  std::pair<ContainerSummary, bool> Resolve(const base::Context& ctx, const std::string& name);
  // The services of the last configuration applied, in its order.
  std::vector<ServiceStatus> Status() const;
  // A channel that receives (coalesced, room for one) after each
  // configuration has been applied, for the menu to read Status again;
  // closed when Start ends.
  base::Chan<base::Unit> Subscribe();
  // The ports with a listener, in order.
  std::vector<uint16_t> ListeningPorts() const;

  // Applies a configuration (what Start does with each one).
  [[nodiscard]] base::Error doProxy(const Config& cfg);

 private:
  friend std::shared_ptr<Proxy> NewProxy(const logs::Slog& log, std::vector<Option> opts);
  Proxy() = default;

  // Under mu_.
  void startListener(uint16_t port, const services::Targets& targets);
  void closeListener(const std::shared_ptr<PortListener>& l);

  logs::Slog log_;
  ListenFunc listen_;
  std::function<void(const Config&)> applied_;
  mutable std::mutex mu_;  // guards every field below
  std::map<uint16_t, std::shared_ptr<PortListener>> listeners_;
  std::string addr_;
  Config config_;
  std::map<uint16_t, base::Error> listenErrors_;
  // Closed listeners whose connections may still run; ended with Start.
  std::vector<std::weak_ptr<PortListener>> retired_;
  std::vector<base::Chan<base::Unit>> subscribers_;
};

// A proxy logging with component "proxy"; opts are applied in order.
std::shared_ptr<Proxy> NewProxy(const logs::Slog& log, std::vector<Proxy::Option> opts = {});

// The local ports of cfg's valid services, each with its targets in
// configuration order.
portSet GroupByPort(const Config& cfg);

}  // namespace agent::services
