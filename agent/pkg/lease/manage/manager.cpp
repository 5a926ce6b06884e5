#include "agent/pkg/lease/manage/manager.h"

#include <utility>

#include "agent/pkg/filesync/client.h"
#include "agent/pkg/lease/manage/cloud_runtime.h"
#include "agent/pkg/lease/manage/embedded.h"
#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/logged.h"
#include "agent/pkg/lease/manage/manager_actor.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/lease/manage/worker.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/velkor/conservation.h"
#include "base/duration.h"
#include "base/task.h"

namespace agent::lease::manage {
namespace {

// The runtime's own log lines, on the manager's logger.
actor::LogFunc systemLog(logs::Slog logger) {
  return [logger](actor::LogLevel level, std::string_view message, const std::vector<actor::LogField>& fields) {
    logs::Level l = logs::Level::Info;
    switch (level) {
      case actor::LogLevel::kTrace: l = logs::Level::Trace; break;
      case actor::LogLevel::kDebug: l = logs::Level::Debug; break;
      case actor::LogLevel::kInfo: l = logs::Level::Info; break;
      case actor::LogLevel::kWarn: l = logs::Level::Warn; break;
      case actor::LogLevel::kError: l = logs::Level::Error; break;
    }
    if (!logger.Enabled(l)) return;
    std::vector<logs::Attr> attrs;
    for (const auto& f : fields) attrs.push_back(logs::Attr(f.key, f.value));
    logger.WithAttrs(std::move(attrs)).Log(l, message);
  };
}

// Drops a taken published entry however the serving ends (an aborted
// answer throws).
template <typename E>
struct heldEntry {
  const E* e;
  ~heldEntry() {
    if (e) e->users.fetch_sub(1);
  }
};

}  // namespace

// The end of the manager's chain: the manager's own serving and answer,
// called straight rather than through function wrappers.
class ChainEnd final : public velkor::RoundTripHandler {
 public:
  explicit ChainEnd(Manager* m) : m_(m) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override { m_->serveHTTPWithActor(w, r); }
  std::optional<base::Result<base::http::ResponsePtr>> Answer(const base::http::RequestPtr& req) override {
    return m_->answerPublished(req);
  }

 private:
  Manager* const m_;  // outlives its chain
};

Option WithConfig(config::AgentGlobalOptions conf) {
  return [conf](Manager& m) { m.conf = conf; };
}
Option WithStore(std::shared_ptr<state::Store> store) {
  return [store](Manager& m) { m.store = store; };
}
Option WithKeys(tunnel::KeyPair keys) {
  return [keys](Manager& m) {
    m.keys = keys;
    m.keysSet = true;
  };
}
Option WithDiscovery(std::shared_ptr<discovery::Cloud> cloud) {
  return [cloud](Manager& m) { m.cloud = cloud; };
}
Option WithCapacity(int capacity) {
  return [capacity](Manager& m) { m.capacity = capacity; };
}
Option WithExtraMiddlewares(std::vector<velkor::Middleware> middlewares) {
  return [middlewares](Manager& m) {
    m.extraMiddlewares.insert(m.extraMiddlewares.end(), middlewares.begin(), middlewares.end());
  };
}
Option WithMutagenClient(std::shared_ptr<filesync::SyncClient> client) {
  return [client](Manager& m) { m.mutagenClient = client; };
}
Option WithHandlerTimeout(base::Duration d) {
  return [d](Manager& m) { m.handlerTimeout = d; };
}
Option WithStopTimeout(base::Duration d) {
  return [d](Manager& m) { m.stopTimeout = d; };
}
Option WithRuntime(std::string type, RuntimeFactory factory) {
  return [type, factory](Manager& m) { m.runtimes[type] = factory; };
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<lease::Client> client, logs::Slog logger,
                                    std::shared_ptr<broker::EngineKeeper> keeper, std::vector<Option> options) {
  std::shared_ptr<Manager> m(new Manager());
  // 1, 2. The actor system and the defaults.
  m->baseLogger = logger;
  m->logger = logger.With("component", "lease-manager");
  m->client = std::move(client);
  m->keeper = std::move(keeper);
  m->store = state::NewStore({state::WithEphemeralStorage()});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m->ctx = ctx;
  m->cancel = cancel;
  m->runtimes[broker::kRuntimeQXC] =
      CloudRuntime(WorkerConnecting({.syncClient = [raw = m.get()] { return raw->mutagenClient; }}));
  m->runtimes[broker::kRuntimeLocal] = LocalRuntime();
  m->runtimes[broker::kRuntimeEmbedded] = EmbeddedRuntime();
  // 3. The options.
  for (auto& o : options) o(*m);
  if (m->capacity < 1) m->capacity = 1;
  if (!m->keysSet) {
    if (auto k = tunnel::NewKeyPair()) m->keys = *k;
  }
  m->slots = std::make_unique<std::atomic<const Manager::slotRoute*>[]>(m->capacity);
  for (int i = 0; i < m->capacity; ++i) m->slots[i].store(nullptr);
  if (!m->mutagenClient) m->mutagenClient = filesync::NewClient({filesync::WithClientLogger(logger)});
  // 4. Discovery.
  if (!m->cloud) {
    m->cloud = discovery::New(m->conf.DiscoveryEndpoint, logger, m->keeper);
    if (!m->conf.Endpoint.empty()) m->cloud->WithOverride(m->conf.Endpoint);
  }
  actor::Settings settings;
  settings.log = systemLog(logger.With("component", "lease-system"));
  settings.poison_wait_limit = m->stopTimeout;
  m->system = std::make_unique<actor::System>(settings);
  // 5. The root actor; its first start spawns the cloud runtime.
  Manager* raw = m.get();
  auto behavior = logger.With("component", "lease-manager-behavior");
  auto kept = std::make_shared<ManagerActor::Kept>();  // what a restart of the root actor keeps
  auto props = actor::Props::FromProducer([raw, behavior, kept] {
                 return std::make_unique<ManagerActor>(raw, behavior, kept);
               })
                   .WithReceiverMiddleware(Logged(logger))
                   .WithSupervisor([raw](const actor::Ref& child, const base::Error& reason) {
                     // Runs in the root actor's turn, as its receive does.
                     raw->childFailures[child.Id()] = reason;
                     return actor::Directive::kRestart;
                   });
  m->pid = m->system->SpawnPrefix(props, "manager");
  // A root actor that ends on its own (failing past its restart budget)
  // answers no call again: the manager stops, so that none waits out its
  // limit for nothing.
  base::Go(
      [weak = std::weak_ptr<Manager>(m), ended = m->system->Ended(m->pid)] {
        (void)ended.Recv();
        auto self = weak.lock();
        if (self && !self->stopped.load(std::memory_order_acquire))
          self->stop(base::New("the lease manager's actor stopped"));
      },
      "lease-manager-watch");
  // 6. The chain, outermost first.
  std::vector<velkor::Middleware> chain{lease::NewRoutingContextMiddleware(m->capacity),
                                        velkor::NewLeaseConservationMiddleware()};
  chain.insert(chain.end(), m->extraMiddlewares.begin(), m->extraMiddlewares.end());
  m->chain = velkor::NewMiddlewareChain(chain)(std::make_shared<ChainEnd>(raw));
  return m;
}

Manager::~Manager() {
  // The actors read the fields below. The system's end returns once no turn
  // runs, and destroys the instances of any actor that did not end.
  if (cancel) cancel();
  system.reset();
}

void Manager::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) { chain->ServeHTTP(w, r); }

void Manager::serveHTTPWithActor(base::http::ResponseWriter& w, base::http::Request& r) {
  if (const published* p = decltype(keep)::take(fast)) {
    heldEntry<published> hold{p};
    if (p->gen == switches.load(std::memory_order_acquire) && !stopped.load(std::memory_order_acquire)) {
      p->value->ServeHTTP(w, r);
      return;
    }
  }
  if (serveDirect(w, r)) return;
  auto [limited, release] = base::WithTimeout(r.ctx, handlerTimeout);
  bool diagnosis = lease::IsDiagnosisLease(r.ctx);
  bool internal = lease::IsInternalCall(r.ctx);
  AskOutcome outcome = kAnswered;
  auto got = askForHandler(HandlerRequest{limited, diagnosis, internal}, limited, &outcome);
  const std::string limit = base::FormatDuration(handlerTimeout);
  if (outcome == kStopped) {
    release();
    writePlainError(w, 503, kStoppingMessage);
    return;
  }
  if (outcome == kLimitPassed) {
    release();
    if (r.ctx.Err()) {
      writePlainError(w, 503, kCancelledMessage);
      return;
    }
    logger.Warn("Failed to get the worker to handle the request", "timeout", limit);
    writePlainError(w, 504, fmt::format(kTimeoutMessage, limit));
    return;
  }
  if (!got) {
    release();
    if (base::Is(got.error(), actor::ErrTimeout())) {
      logger.Warn("Failed to get the worker to handle the request", "timeout", limit);
      writePlainError(w, 504, fmt::format(kTimeoutMessage, limit));
    } else {
      logger.Warn("Failed to get the worker to handle the request", "err", got.error());
      writePlainError(w, 500, kNoWorkersMessage);
    }
    return;
  }
  base::http::HandlerPtr h = handlerOf(*got);
  if (!h) {
    release();
    logger.Debug("Unknown response type from the lease management router", "type", std::string(got->Name()));
    writePlainError(w, 500, kNoWorkersMessage);
    return;
  }
  // The limit is for the wait only, not for the serving.
  h->ServeHTTP(w, r);
  release();
}

std::optional<base::Result<base::http::ResponsePtr>> Manager::answerPublished(const base::http::RequestPtr& req) {
  const published* p = decltype(keep)::take(fast);
  if (!p) return std::nullopt;
  heldEntry<published> hold{p};
  if (p->gen != switches.load(std::memory_order_acquire) || stopped.load(std::memory_order_acquire))
    return std::nullopt;
  auto* h = dynamic_cast<velkor::RoundTripHandler*>(p->value.get());
  if (!h) return std::nullopt;
  return h->Answer(req);
}

bool Manager::serveDirect(base::http::ResponseWriter& w, base::http::Request& r) {
  int64_t slot = 0;
  if (auto [direct, ok] = lease::IsDirectRoute(r.ctx); ok) slot = direct;
  else if (capacity != 1) return false;  // the router's hash assignment decides
  if (slot < 0 || slot >= capacity) return false;
  const slotRoute* e = decltype(keptRoutes)::take(slots[slot]);
  if (!e) return false;
  heldEntry<slotRoute> hold{e};
  if (e->gen != switches.load(std::memory_order_acquire) || stopped.load(std::memory_order_acquire)) return false;
  return e->value->serve(w, r, lease::IsDiagnosisLease(r.ctx), lease::IsInternalCall(r.ctx));
}

void Manager::clearRoutes() {
  for (int i = 0; i < capacity; ++i) keptRoutes.withdraw(slots[i].exchange(nullptr));
}

void Manager::clearHandler() { keep.withdraw(fast.exchange(nullptr)); }

base::Result<actor::Message> Manager::askForHandler(const HandlerRequest& req, const base::Context& limited,
                                                    AskOutcome* outcome) {
  // A runtime that stopped (a switch) with the request still unread gives
  // ErrStopped: asked again, it goes to the runtime in its place. Once the
  // manager's own actor has ended, only the stop or the limit is left.
  constexpr int kAsks = 3;
  for (int ask = 1;; ++ask) {
    // The reply slot is the wait: no task of our own per request.
    actor::Future reply = system->Request(pid, req, handlerTimeout);
    *outcome = kAnswered;
    base::Select(base::OnRecv(reply.Done()), base::OnDone(limited, [&] { *outcome = kLimitPassed; }),
                 base::OnRecv(stopping, [&](std::optional<base::Unit>) { *outcome = kStopped; }));
    if (*outcome != kAnswered) return base::ErrCanceled();
    auto got = reply.Wait(base::Background());
    if (got || !base::Is(got.error(), actor::ErrStopped())) return got;
    // The root actor's last instance has gone before its mailbox refuses
    // calls, and Ended closes only after the refusals.
    const bool managerEnded = rootEnded.load(std::memory_order_acquire) || system->Ended(pid).Closed();
    if (!managerEnded && ask < kAsks) continue;
    if (managerEnded) {
      base::Select(base::OnDone(limited, [&] { *outcome = kLimitPassed; }),
                   base::OnRecv(stopping, [&](std::optional<base::Unit>) { *outcome = kStopped; }));
    }
    return got;
  }
}

base::Error Manager::Trigger(const base::Context& c) {
  auto [limited, release] = base::WithTimeout(c, handlerTimeout);
  AskOutcome outcome = kAnswered;
  auto got = askForHandler(HandlerRequest{limited, false, false}, limited, &outcome);
  base::Error result;
  if (outcome == kStopped) {
    result = base::ErrCanceled();
  } else if (outcome == kLimitPassed) {
    result = limited.Err();
  } else if (!got) {
    result = base::Is(got.error(), actor::ErrTimeout()) ? base::ErrDeadlineExceeded() : got.error();
  } else if (!handlerOf(*got)) {
    result = base::Errorf("unknown reply type: {}", got->Name());
  }
  release();
  return result;
}

base::Error Manager::Stop() {
  stop(base::Error());
  auto cause = done.Recv();
  if (cause) return *cause;
  return base::Error();
}

void Manager::Interrupt() { system->Send(pid, InterruptRequest{}); }

void Manager::SwitchToRuntime(const std::string& type, const std::string& name, const std::string& host) {
  // From now on requests go through the actors, behind the switch.
  switches.fetch_add(1, std::memory_order_acq_rel);
  // The child being left learns it now: a boot it has begun starts no VM
  // for a runtime the user has left. A type the actor will not take keeps
  // the current child.
  if (runtimes.count(type))
    if (auto leave = takeLeaving()) leave();
  system->Send(pid, RuntimeChanged{type, name, host});
}

void Manager::publishLeaving(std::function<void()> f) {
  std::lock_guard<std::mutex> lk(leavingMu);
  leaving = std::move(f);
}

std::function<void()> Manager::takeLeaving() {
  std::lock_guard<std::mutex> lk(leavingMu);
  return std::exchange(leaving, nullptr);
}

void Manager::stop(base::Error cause) {
  std::call_once(stopOnce, [&] {
    auto self = shared_from_this();
    base::Go(
        [self, cause] {
          self->logger.Debug("Manager is stopping...");
          self->stopped.store(true, std::memory_order_release);
          self->stopping.Close().Ignore();
          self->cancel();
          if (auto e = self->system->PoisonWait(self->pid, self->stopTimeout))
            self->logger.Error("Failed waiting for manager to stop", "err", e);
          if (cause) self->done.Send(cause).Ignore();
          self->logger.Debug("Manager is stopped");
          self->done.Close().Ignore();
        },
        "lease-manager-stop");
  });
}

}  // namespace agent::lease::manage
