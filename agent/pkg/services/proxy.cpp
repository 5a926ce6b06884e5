/*
 * Accepts connections on loopback ports and passes each to a running container, when one can be
 * found at that moment. Start takes configurations from the watcher and gives them to doProxy,
 * which groups the valid services by local port, closes listeners whose targets changed and opens
 * the missing ones. A Listener accepts on one task and forwards each connection on another, asking
 * the engine for the containers anew. The proxy's mu_ guards its listeners, address and status
 * data; a Listener's own mu_ guards only its copy of the address, so accepting and forwarding do
 * not wait for the proxy's lock.
 */
#include "agent/pkg/services/proxy.h"

#include <unistd.h>

#include <cstring>
#include <shared_mutex>

#include "agent/pkg/services/relay.h"
#include "base/chan.h"
#include "base/task.h"

namespace agent::services {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(120);

std::string FirstName(const ContainerSummary& c) {
  return c.Names && !c.Names->empty() ? c.Names->front() : std::string();
}

class Listener final : public PortListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(portMapping pm, const logs::Slog& log, std::shared_ptr<LoopbackListener> tcp, std::string addr)
      : pm_(std::move(pm)), log_(log.With("component", "port-mapping-listener")), tcp_(std::move(tcp)),
        addr_(std::move(addr)) {
    // The context hangs off Background, not off Start's ctx, so the end of Start reaches open
    // connections only through Abort.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }

  // Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object. The task's copy of self keeps the listener alive while it accepts.
  void Start() {
    auto self = shared_from_this();
    accept_ = base::Go([self] { self->doListen(); }, "services-accept");
  }

  // The port is free again when this returns, so a new listener can take
  // it at once.
  void Close() override {
    // Closing first is what lets the accept loop end, so Wait can return; the socket is released
    // only once the loop can no longer be using it.
    tcp_->Close();
    accept_.Wait();
    std::lock_guard<std::mutex> lk(close_mu_);
    tcp_->Release();
  }

  void Abort() override {
    // Close alone leaves ctx_ running, and with it the connections being forwarded.
    cancel_();
    Close();
  }

  void PointTo(const std::string& addr) override {
    std::unique_lock<std::shared_mutex> lk(mu_);
    addr_ = addr;
  }

  uint16_t Port() const override { return pm_.localPort; }
  const services::Targets& Targets() const override { return pm_.targets; }

 private:
  void doListen() {
    for (;;) {
      auto fd = tcp_->Accept();
      if (!fd) {
        if (LoopbackListener::IsClosed(fd.error())) return;
        log_.Error("Service proxy failed to accept connection", "err", fd.error(), "port", pm_.localPort,
                   "services", pm_.targets.Names());
        return;
      }
      auto self = shared_from_this();
      int conn = *fd;
      auto started = base::TryGo([self, conn] { self->forwardToTarget(conn); }, "services-conn");
      // No task took over the descriptor, so it is closed here and the loop goes on accepting.
      if (!started) {
        log_.Error("Service proxy failed to forward", "err", started.error(), "port", pm_.localPort, "services",
                   pm_.targets.Names());
        ::close(conn);
      }
    }
  }

  // Closes the connection however Forward returns, so the early returns there need not do it.
  void forwardToTarget(int conn) {
    Forward(conn);
    if (::close(conn) < 0)
      log_.Error("Unable to close upstream connection", "err", base::New(std::strerror(errno)), "port",
                 pm_.localPort);
  }

  void Forward(int conn) {
    std::string addr;
    {
      // Copied under the lock and used after it, so a slow engine call does not hold up PointTo.
      std::shared_lock<std::shared_mutex> lk(mu_);
      addr = addr_;
    }
    if (addr.empty()) {
      log_.Error("Service proxy failed to forward", "err", "service proxy needs a running agent", "port",
                 pm_.localPort, "services", pm_.targets.Names());
      return;
    }
    if (pm_.targets.empty()) {
      log_.Error("No targets found");
      return;
    }
    auto containers = listContainers(ctx_, addr);
    auto [rt, ok] = pm_.resolve(log_, containers);
    if (!ok) {
      log_.Warn("No containers selected", "port", pm_.localPort, "services", pm_.targets.Names());
      return;
    }
    uint16_t pub = rt.publicPort();
    std::string id = rt.container.ID.substr(0, 12);
    std::string name = FirstName(rt.container);
    log_.Trace("Forwarding connection", "service", rt.serviceName, "container_id", id, "public_port", pub,
               "private_port", rt.containerPort, "message",
               "Forwarding connection from localhost:" + std::to_string(pm_.localPort) + " to container [" + name + "]");
    // Qualified because the member Forward hides the free function of the same name.
    if (base::Error err = services::Forward(ctx_, conn, pub, kDialTimeout)) {
      log_.Warn("Error while forwarding connection", "err", err, "service", rt.serviceName, "container_id", id,
                "public_port", pub, "private_port", rt.containerPort, "message",
                "Error while forwarding connection from localhost:" + std::to_string(pm_.localPort) +
                    " to container [" + name + "]");
    }
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task accept_;     // set by Start, before any other call
  std::mutex close_mu_;  // serialises the release of the socket
  const portMapping pm_;  // fixed at creation, read without a lock
  const logs::Slog log_;
  const std::shared_ptr<LoopbackListener> tcp_;
  mutable std::shared_mutex mu_;  // guards addr_
  std::string addr_;
};

}  // namespace

base::Result<std::shared_ptr<PortListener>> Listen(const portMapping& pm, const std::string& addr,
                                                   const logs::Slog& log) {
  auto tcp = LoopbackListener::Listen(pm.localPort);
  if (!tcp) return tcp.error();
  auto l = std::make_shared<Listener>(pm, log, std::shared_ptr<LoopbackListener>(std::move(*tcp)), addr);
  l->Start();
  return std::shared_ptr<PortListener>(l);
}

std::shared_ptr<Proxy> NewProxy(const logs::Slog& log, std::vector<Proxy::Option> opts) {
  // make_shared cannot reach the private constructor; this friend can.
  auto p = std::shared_ptr<Proxy>(new Proxy());
  p->log_ = log.With("component", "proxy");
  p->listen_ = Listen;
  for (auto& o : opts) o(*p);
  return p;
}

portSet GroupByPort(const Config& cfg) {
  portSet out;
  for (const auto& s : cfg) {
    if (!s.IsValid()) continue;
    for (const auto& b : s.Ports) {
      // The entry is created on first use, so services sharing a port gather in one mapping:
      // mariadb and mysql both on 3306 give one listener with two targets.
      auto& pm = out[b.LocalPort];
      pm.localPort = b.LocalPort;
      pm.targets.push_back(Target{s.Name, s.Selector.ImageNames, s.Selector.Labels, b.ContainerPort});
    }
  }
  return out;
}

void Proxy::PointTo(const std::string& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  if (addr == addr_) return;
  log_.Info("Repointing service proxy", "from", addr_, "to", addr);
  addr_ = addr;
  for (auto& [port, l] : listeners_) l->PointTo(addr);
}

base::Error Proxy::Start(const base::Context& ctx, const std::shared_ptr<ConfigWatcher>& w) {
  log_.Info("Starting service proxy");
  base::Chan<Config> configs = w->Configs();
  base::Chan<base::Error> errors = w->Errors();
  base::Error failed;
  bool done = false;
  while (!done && !failed) {
    base::Select(
        base::OnRecv(configs,
                     [&](std::optional<Config> cfg) {
                       if (!cfg) {
                         // Stop waiting on it: a closed channel is always ready.
                         configs = {};
                         log_.Warn("Watcher closed unexpectedly");
                         // An empty configuration makes doProxy close every listener, while the
                         // loop goes on until ctx ends.
                         cfg = Config{};
                       }
                       if (base::Error err = doProxy(*cfg)) failed = base::Wrap(err, "start proxy");
                     }),
        base::OnRecv(errors,
                     [&](std::optional<base::Error> err) {
                       if (!err) {
                         errors = {};
                         log_.Warn("Watcher closed unexpectedly");
                         return;
                       }
                       log_.Warn("Error watching for config updates", "err", *err);
                     }),
        base::OnDone(ctx, [&] { done = true; }));
  }
  log_.Info("Stopping service proxy", "err", ctx.Err());
  {
    std::lock_guard<std::mutex> lk(mu_);
    // closeListener erases from listeners_, so the loop walks a copy. The copy also keeps each
    // listener alive until the Abort loop below, which reaches them through the weak pointers in
    // retired_.
    auto all = listeners_;
    for (auto& [port, l] : all) closeListener(l);
    for (auto& w : retired_)
      if (auto l = w.lock()) l->Abort();
    retired_.clear();
    config_.clear();
    listenErrors_.clear();
    for (auto& sub : subscribers_) sub.Close().Ignore();
    subscribers_.clear();
  }
  w->Close();
  return failed ? failed : ctx.Err();
}

base::Error Proxy::doProxy(const Config& cfg) {
  for (const auto& s : cfg)
    if (!s.IsValid()) log_.Warn("Will not proxy invalid service", "err", s.Err, "service", s.Name, "path", s.location);
  portSet ports = GroupByPort(cfg);
  // Held over both loops, so Status and Resolve see the listeners before or after the change, not
  // in between.
  std::unique_lock<std::mutex> lk(mu_);
  // Closing comes before opening because a port whose targets changed must be free before it is
  // bound again.
  auto current = listeners_;
  for (auto& [port, l] : current) {
    auto it = ports.find(port);
    if (it == ports.end() || !l->Targets().equivalentTo(it->second.targets)) closeListener(l);
  }
  // Ports without a listener are all tried again below, so old failures no longer count.
  listenErrors_.clear();
  for (auto& [port, pm] : ports)
    if (!listeners_.count(port)) startListener(port, pm.targets);
  config_ = cfg;
  for (auto& sub : subscribers_) sub.TrySend(base::Unit{});
  // applied_ runs unlocked because mu_ is not recursive: a callback that called Status would
  // otherwise lock up.
  lk.unlock();
  if (applied_) applied_(cfg);
  return base::Error();
}

void Proxy::startListener(uint16_t port, const services::Targets& targets) {
  auto l = listen_(portMapping{port, targets}, addr_, log_);
  if (!l) {
    log_.Error("Unable to listen", "err", l.error(), "port", port, "services", targets.Names());
    // A refused port is recorded for Status rather than returned, so the other ports still open.
    listenErrors_[port] = l.error();
    return;
  }
  log_.Info("Service proxy is listening", "port", port, "services", targets.Names());
  listeners_[port] = *l;
}

void Proxy::closeListener(const std::shared_ptr<PortListener>& l) {
  l->Close();
  // Listeners that nothing holds any more, their connections ended, are dropped here, so the list
  // does not grow with each change.
  std::erase_if(retired_, [](const std::weak_ptr<PortListener>& w) { return w.expired(); });
  retired_.push_back(l);
  listeners_.erase(l->Port());
  log_.Info("Service proxy closed listener", "port", l->Port(), "services", l->Targets().Names());
}

std::pair<ContainerSummary, bool> Proxy::Resolve(const base::Context& ctx, const std::string& name) {
  std::string addr;
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> lk(mu_);
    addr = addr_;
    // Targets come from open listeners, so a service with none of its ports bound is not found
    // here. The engine is asked after the lock is let go.
    for (auto& [port, l] : listeners_)
      for (const auto& t : l->Targets())
        if (t.ServiceName == name) targets.push_back(t);
  }
  if (targets.empty()) return {ContainerSummary{}, false};
  auto containers = listContainers(ctx, addr);
  for (const auto& t : targets)
    if (auto [rt, ok] = resolve(t, containers); ok) return {rt.container, true};
  return {ContainerSummary{}, false};
}

std::vector<ServiceStatus> Proxy::Status() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ServiceStatus> out;
  for (const auto& s : config_) {
    ServiceStatus st{s, s.Err, {}};
    if (s.IsValid()) {
      for (const auto& b : s.Ports) {
        // Two services on one port both show it as listening. Of several refused ports, the first
        // in the service's own order gives the error.
        if (listeners_.count(b.LocalPort)) {
          st.listening.push_back(b.LocalPort);
        } else if (auto it = listenErrors_.find(b.LocalPort); it != listenErrors_.end() && !st.err) {
          st.err = it->second;
        }
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

base::Chan<base::Unit> Proxy::Subscribe() {
  auto ch = base::MakeChan<base::Unit>(1);
  std::lock_guard<std::mutex> lk(mu_);
  subscribers_.push_back(ch);
  return ch;
}

std::vector<uint16_t> Proxy::ListeningPorts() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint16_t> out;
  for (const auto& [port, l] : listeners_) out.push_back(port);
  return out;
}

}  // namespace agent::services
