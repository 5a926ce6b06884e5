// The ports manager: one local listener per published port, an accept task
// per listener and a forwarding task per accepted connection.
#include <atomic>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/ports.h"
#include "base/chan.h"
#include "base/net/neterror.h"
#include "base/net/relay.h"
#include "base/retry.h"
#include "base/singleflight.h"
#include "base/task.h"

namespace agent::velkor {

namespace {

std::string Short(const std::string& owner) { return owner.substr(0, 12); }

uint16_t PortOf(const base::net::Listener& l) {
  std::string a = l.Address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

struct mapping {
  std::string owner;
  uint16_t originalPort = 0;
  base::net::ListenerPtr listener;
  // Unregisters the close on the creation context's end.
  std::shared_ptr<std::function<bool()>> unwatch;
  // Set once the creation context has ended: the listener is closed and the
  // mapping is on its way out (or stays, when no task could remove it).
  std::shared_ptr<std::atomic<bool>> ended;
  uint16_t MappedPort() const { return PortOf(*listener); }
};

class RemotePortsManager final : public PortsManager, public std::enable_shared_from_this<RemotePortsManager> {
 public:
  RemotePortsManager(base::net::Dialer dial, std::string host, ActivityFunc onActivity, PortsOptions opts)
      : dialer(std::move(dial)), onActivity(std::move(onActivity)), host(std::move(host)), opts_(std::move(opts)) {
    log_ = opts_.logger.Enabled(logs::Level::Error) ? opts_.logger : logs::Logger();
    std::weak_ptr<RemotePortsManager> unused;
    memo_.cache().SetOnEvicted([log = log_](const std::string&, const mapping& m) {
      log.Debug("Un-mapping a port", "owner", Short(m.owner), "original_port", m.originalPort, "mapped_port",
                m.MappedPort());
      if (m.unwatch && *m.unwatch) (*m.unwatch)();
      if (auto err = m.listener->Close(); err && !base::Is(err, base::net::ErrClosed()))
        log.Warn("Failed to close listener", "err", err.Message());
    });
  }
  ~RemotePortsManager() override { Stop(); }

  base::Result<uint16_t> ProxyPort(const base::Context& ctx, const std::string& owner, uint16_t port,
                                   const std::string& hostIP) override {
    std::string key = std::to_string(port);
    for (int attempt = 0;; ++attempt) {
      auto m = memo_.Memoize(key, [&]() -> base::Result<mapping> { return proxyPort(ctx, owner, port, hostIP); });
      if (!m) return m.error();
      // A mapping whose context has ended is never handed out: its listener
      // is closed.
      if (!m->ended->load() || attempt > 0) return m->MappedPort();
      DeleteIfSame(key, m->listener);
    }
  }

  void Stop() override {
    for (const auto& [k, m] : Snapshot()) memo_.cache().Delete(k);
  }

  void StopByOwner(const std::string& owner) override {
    for (const auto& [k, m] : Snapshot())
      if (m.owner == owner) DeleteIfSame(k, m.listener);
  }

 private:
  std::vector<std::pair<std::string, mapping>> Snapshot() {
    std::vector<std::pair<std::string, mapping>> out;
    for (auto& [k, m] : memo_.cache().Items()) out.emplace_back(k, m);
    return out;
  }

  // Deletes key only while it still holds the mapping with listener l, so a
  // mapping made since survives.
  void DeleteIfSame(const std::string& key, const base::net::ListenerPtr& l) {
    auto cur = memo_.cache().Get(key);
    if (cur && cur->listener == l) memo_.cache().Delete(key);
  }

  base::Result<mapping> proxyPort(const base::Context& ctx, const std::string& owner, uint16_t port,
                                  const std::string& hostIP) {
    auto log = log_.With("owner", Short(owner), "original_port", port);
    const bool specific = !hostIP.empty() && hostIP != "0.0.0.0" && hostIP.find(':') == std::string::npos;
    std::string address = (specific ? hostIP : host) + ":" + std::to_string(port);
    log.Info("Mapping container port...");
    auto l = localdialer::ListenTCP("tcp", "IPv4-only", kLocalPortsHost, port, opts_.daemon);
    if (!l) {
      log.Debug("Failed to bind to a specific port, trying random...", "err", l.error().Message());
      l = base::net::Listen("tcp4", std::string(kLocalPortsHost) + ":0");
      if (!l) return base::Wrap(l.error(), "port lookup");
    }
    mapping m{owner, port, *l, std::make_shared<std::function<bool()>>(), std::make_shared<std::atomic<bool>>(false)};
    std::string key = std::to_string(port);
    std::weak_ptr<RemotePortsManager> self = weak_from_this();
    base::net::ListenerPtr listener = *l;
    auto accepting = base::TryGo([self, listener, port, address, ctx] {
      if (auto s = self.lock()) s->accept(ctx, listener, port, address);
    }, "ports-accept");
    if (!accepting) {
      listener->Close().Ignore();
      return base::Wrap(accepting.error(), "accept on the local port");
    }
    // The mapping ends with its context: no local port outlives it.
    *m.unwatch = base::AfterFunc(ctx, [self, key, listener, ended = m.ended, log = log_] {
      ended->store(true);
      listener->Close().Ignore();
      if (auto s = self.lock()) {
        // Removed on a task of its own: the removal unregisters this hook.
        auto release = base::TryGo([s, key, listener] { s->DeleteIfSame(key, listener); }, "ports-release");
        if (!release) log.Warn("Failed to release a port mapping", "err", release.error().Message());
      }
    });
    log.Debug("Container port mapped", "new", m.MappedPort(), "total_mappings",
              static_cast<int64_t>(memo_.cache().Items().size() + 1));
    return m;
  }

  void accept(const base::Context& ctx, const base::net::ListenerPtr& l, uint16_t port, const std::string& address) {
    for (;;) {
      auto c = l->Accept(base::Background());
      if (!c) {
        if (base::Is(c.error(), base::net::ErrClosed())) return;
        log_.Info("Accepting a client failed", "err", c.error().Message());
        continue;
      }
      log_.Debug("Forwarding connection...");
      auto done = onActivity ? onActivity(port) : std::function<void(base::Error)>();
      auto dial = dialer;
      auto forward = base::TryGo([ctx, dial, conn = *c, address, done] {
        base::Error err = Forward(ctx, dial, conn, address);
        if (done) done(err);
        conn->Close().Ignore();
      }, "ports-forward");
      if (!forward) {
        // That one connection is refused; the listener goes on accepting.
        log_.Warn("Failed to forward a connection", "err", forward.error().Message());
        if (done) done(forward.error());
        (*c)->Close().Ignore();
      }
    }
  }

  base::net::Dialer dialer;
  ActivityFunc onActivity;
  std::string host;
  PortsOptions opts_;
  logs::Slog log_;
  base::Memoizer<mapping> memo_;
};

}  // namespace

std::shared_ptr<PortsManager> NewPortsManager(base::net::Dialer dial, std::string host, ActivityFunc onActivity,
                                              PortsOptions opts) {
  return std::make_shared<RemotePortsManager>(std::move(dial), std::move(host), std::move(onActivity),
                                              std::move(opts));
}

base::Error Forward(const base::Context& ctx, const base::net::Dialer& dial, const base::net::StreamPtr& local,
                    const std::string& address) {
  auto log = logs::Logger();
  base::net::StreamPtr remote;
  // The dials are bounded: a peer that never answers (a guest that drops
  // the connection attempt) must not hold the local connection open with
  // nothing behind it.
  auto [dctx, dcancel] = base::WithTimeout(ctx, kForwardDialTimeout);
  base::Error err = base::retry::Do(
      dctx,
      [&]() -> base::Error {
        auto s = dial(dctx, "tcp4", address);
        if (!s) return s.error();
        remote = *s;
        return base::Error();
      },
      base::retry::Attempts(5), base::retry::Delay(std::chrono::milliseconds(100)),
      base::retry::DelayType(base::retry::BackOffDelay), base::retry::MaxJitter(std::chrono::milliseconds(100)));
  dcancel();
  if (err) {
    log.Trace("Forwarding error, giving up...", "err", err.Message());
    return err;
  }
  auto results = base::MakeChan<base::Error>(2);
  // Spliced in the kernel where both ends are sockets. No half-close: the
  // first direction to end ends the forward.
  auto copy = [results, log](const base::net::StreamPtr& from, const base::net::StreamPtr& to, const char* dir) {
    base::Error out = base::net::Copy(*from, *to);
    if (out) log.Trace("Forward error", "err", out.Message(), "direction", dir);
    results.Send(out).Ignore();
  };
  auto down = base::TryGo([=] { copy(remote, local, "remote->local"); }, "ports-copy");
  if (!down) {
    remote->Close().Ignore();
    return down.error();
  }
  auto up = base::TryGo([=] { copy(local, remote, "local->remote"); }, "ports-copy");
  if (!up) {
    // Closing the dialed side ends the copy that did start.
    remote->Close().Ignore();
    return up.error();
  }
  base::Error result;
  base::Select(base::OnRecv(results, [&](std::optional<base::Error> e) {
                 if (e) result = *e;
               }),
               base::OnDone(ctx, [&] { result = ctx.Err(); }));
  // Closing the dialed side ends the other direction; the caller closes
  // the local one.
  remote->Close().Ignore();
  return result;
}

}  // namespace agent::velkor
