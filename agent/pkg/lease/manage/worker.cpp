#include "agent/pkg/lease/manage/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/lease/manage/extender.h"
#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/tunnel/worker_lease.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/bindsync.h"
#include "agent/pkg/velkor/fsblock.h"
#include "agent/pkg/velkor/ports.h"
#include "agent/pkg/velkor/registry/proxy.h"
#include "base/crypto.h"
#include "base/json/output.h"
#include "base/task.h"
#include "engine/client/client.h"

namespace agent::lease::manage {

namespace {

base::Time Now() { return base::RealClock().Now(); }

// A part of the active state that could not be built (the registry proxy,
// the engine client): it counts towards the retry limit, or a worker whose
// chain can never be built would be connected and released for ever.
class setupFailed : public base::ErrorNode {
 public:
  setupFailed(std::string what, base::Error e) : what(std::move(what)), err(std::move(e)) {}
  std::string Text() const override { return what + ": " + err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  std::string what;
  base::Error err;
};

// What one active period holds; owned by the active state's receive.
struct activePeriod {
  base::Time began = Now();
  uint64_t id = 0;       // tags the extender's idle messages
  uint64_t attempt = 0;  // the connection attempt whose failures count here
  discovery::Datacenter zone;
  lease::Lease lease;
  rvsdk::ssh::ClientPtr ssh;
  base::Context ctx;
  base::CancelFunc cancel = [] {};
  std::shared_ptr<velkor::PortsManager> ports;
  std::shared_ptr<extenderState> ext;
  base::http::HandlerPtr chain;
  base::Duration idleTimeout = kDiagnosisIdleTimeout;
  actor::CancelFunc cancelPassivation = [] {};
  bool passivationScheduled = false;
  bool stopped = false;
  bool engineReported = false;  // EngineStartedAction went out
  std::shared_ptr<std::atomic<int64_t>> portActivities = std::make_shared<std::atomic<int64_t>>(0);
  // The direct route: while open, calls reach chain on their own tasks
  // without a turn of the actor. They leave here what the actor's turn
  // would have noted: that an ordinary call came (the idle time-out is then
  // the configured one) and when the last call came.
  actor::Ref me;
  std::atomic<bool> open{false};
  std::atomic<bool> ordinary{false};
  std::atomic<int64_t> lastDirect{0};  // system clock, ticks since the epoch
  std::atomic<uint64_t> calls{0};      // numbers the direct route's calls

  void unschedule() {
    cancelPassivation();
    cancelPassivation = [] {};
    passivationScheduled = false;
  }
  // The connection has ended (its reader saw the end): a call now would
  // only fail, so it waits for the slot's next connection instead.
  bool ended() const { return ssh && ssh->Done().Closed(); }
};

// Serves req through chain with the call tracked by the extender. It gives
// false without serving when the worker was released before the call was
// tracked, or, given open, when the route closed before: a release checks
// for calls after it closes the route, so it either sees this call (and
// lets it finish) or this call sees the route closed.
bool serveTracked(extenderState& ext, const actor::Ref& me, const base::http::HandlerPtr& chain, bool diagnosis,
                  bool internal, base::http::ResponseWriter& w, base::http::Request& req,
                  const std::atomic<bool>* open, std::string id) {
  const std::function<void(actor::Message)> tell = [&me](actor::Message m) { me.Send(std::move(m)); };
  const bool taken = ext.httpStarted(HttpActivityStarted{.id = id,
                                      .diagnosis = diagnosis,
                                      .internal = internal,
                                      .method = req.method,
                                      .path = req.url.path,
                                      .query = req.url.raw_query,
                                      .ua = req.header.Get("User-Agent"),
                                      .started = Now()},
                  tell);
  if (!taken) return false;
  if (open && !open->load()) {
    ext.httpFinished(id, tell);
    return false;
  }
  struct finish {
    extenderState& ext;
    const std::string& id;
    const std::function<void(actor::Message)>& tell;
    ~finish() { ext.httpFinished(id, tell); }
  } f{ext, id, tell};
  chain->ServeHTTP(w, req);
  return true;
}

// How long a released worker's connection waits for the calls under way
// (the agent's own reads, an event stream) before it ends under them.
constexpr base::Duration kReleaseDrain = std::chrono::seconds(10);

// Ends the released period's engine proxy and then the slot's connection
// once the calls under way have finished (at most kReleaseDrain), or at
// once when the slot's context ends. A call that comes meanwhile finds
// the worker released and is served the way an idle slot serves it.
void releaseAfterCalls(LeaseActor& self, const std::shared_ptr<activePeriod>& p) {
  auto end = std::move(self.disconnectSSH);
  self.disconnectSSH = [](bool) {};
  base::Chan<base::Unit> ended = p->ext ? p->ext->callsEnded() : closedChan();
  base::Go(
      [end, ended, cancel = p->cancel, ctx = self.ctx] {
        base::Select(base::OnRecv(ended), base::OnRecv(base::RealClock().After(kReleaseDrain)), base::OnDone(ctx));
        cancel();
        if (end) end(false);
      },
      "lease-disconnect");
}

base::Duration configuredIdleTimeout(const LeaseActor& self) {
  return self.conf.IdleTimeout > base::Duration(0) ? self.conf.IdleTimeout : kDefaultIdleTimeout;
}

// The idle time-out now, with what the direct route's calls left.
base::Duration idleTimeoutOf(const LeaseActor& self, activePeriod& p) {
  if (p.ordinary.load()) p.idleTimeout = configuredIdleTimeout(self);
  return p.idleTimeout;
}

std::shared_ptr<const DirectRoute> directRoute(const std::shared_ptr<activePeriod>& period) {
  // Weak: a route left in the manager's table holds no worker resources.
  std::weak_ptr<activePeriod> weak = period;
  return std::make_shared<const DirectRoute>(DirectRoute{
      [weak](base::http::ResponseWriter& w, base::http::Request& req, bool diagnosis, bool internal) {
        auto p = weak.lock();
        if (!p || !p->open.load() || p->ended()) return false;
        // Any call but a diagnosis one, the agent's own reads among them.
        if (!diagnosis) p->ordinary.store(true);
        p->lastDirect.store(Now().time_since_epoch().count());
        // Only unique among the period's calls: no random id per call.
        std::string id = "direct-" + std::to_string(p->id) + "-" +
                         std::to_string(p->calls.fetch_add(1, std::memory_order_relaxed));
        return serveTracked(*p->ext, p->me, p->chain, diagnosis, internal, w, req, &p->open, std::move(id));
      }});
}

// The engine dialer of the proxy: a call that finds the connection gone
// before its request went out is told that the worker cannot be reached
// and that the slot keeps trying (503), not what the SSH library says.
// Over a live connection, the engine's own dialer says what failed.
class workerDialer : public tunnel::VelkorDialer {
 public:
  workerDialer(std::shared_ptr<tunnel::sshTunnel> tun, std::string lease)
      : tun_(tun), engine_(velkor::WorkerEngineDialer(tun, lease)), lease_(std::move(lease)) {}
  base::Result<base::net::StreamPtr> DialVelkor(const base::Context& ctx) override {
    auto c = engine_->DialVelkor(ctx);
    if (c || ctx.Err() || !tun_->sshClient->Err()) return c;
    return base::WrapWithText(base::ErrEOF(),
                              fmt::format("the worker {} cannot be reached ({}); still trying to connect to it",
                                          lease_, c.error().Message()));
  }

 private:
  std::shared_ptr<tunnel::sshTunnel> tun_;
  std::shared_ptr<tunnel::VelkorDialer> engine_;
  std::string lease_;
};

class workerStates : public std::enable_shared_from_this<workerStates> {
 public:
  explicit workerStates(WorkerOptions o) : opts(std::move(o)) {}

  actor::ReceiveFunc connecting(LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone,
                                const lease::Lease& lease, bool diagnosis);

 private:
  void startSSH(LeaseActor& self, actor::Context& ac, const base::Context& sshCtx, const lease::Lease& lease,
                bool diagnosis, uint64_t attempt);
  void enterActive(LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone,
                   const lease::Lease& lease, rvsdk::ssh::ClientPtr ssh, uint64_t attempt);
  void active(LeaseActor& self, actor::Context& ac, const std::shared_ptr<activePeriod>& p);
  // drain: the engine proxy's lifetime is left to releaseAfterCalls.
  void engineStop(LeaseActor& self, activePeriod& p, bool drain = false);
  // The connection went: the worker is released, its lease kept. With
  // reconnect (a call came for it) the slot asks for it again at once;
  // otherwise the next call does, reads among them, which then wait for it
  // rather than get the idle answers.
  // dead: the connection is known to have ended, so nothing waits on it.
  void disconnected(LeaseActor& self, actor::Context& ac, activePeriod& p, bool reconnect, bool dead);
  // The slot's cached worker could not be connected to again: it keeps its
  // lease (it holds the user's containers), the held calls are told, and
  // the next call tries it again.
  void unreachable(LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone, const std::string& id,
                   const base::Error& err);
  base::http::HandlerPtr requestHandler(const LeaseActor& self, const activePeriod& p, const actor::Ref& me,
                                        const HandlerRequest& r);
  std::shared_ptr<filesync::SyncClient> syncClient(const LeaseActor& self) const {
    if (!self.conf.BindMounts.Enabled || !opts.syncClient) return nullptr;
    return opts.syncClient();
  }

  WorkerOptions opts;
  std::atomic<uint64_t> periods{0};   // shared by the slots' actors
  std::atomic<uint64_t> attempts{0};  // numbers the connection attempts, likewise
};

actor::ReceiveFunc workerStates::connecting(LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone,
                                            const lease::Lease& lease, bool diagnosis) {
  self.current = lease;
  self.ignored.clear();
  self.logger.Info("Zone was able to provide a VM, clear the exclusion list of zones", "zone", zone.ID);
  // The connection outlives the slot context's end until the actor lets it
  // go: the stop path ends it through disconnect.
  auto [sshCtx, cancel] = base::WithCancel(base::WithoutCancel(self.ctx));
  self.disconnectSSH = [cancel](bool) { cancel(); };
  const uint64_t attempt = ++attempts;
  startSSH(self, ac, sshCtx, lease, diagnosis, attempt);

  auto me = shared_from_this();
  return [me, &self, zone, id = lease.ID, cachedID = self.askedPrevious, attempt](actor::Context& c) {
    const actor::Message& m = c.Message();
    if (m.Is<HandlerRequest>()) {
      if (!id.empty() && id == cachedID && self.unreachableAnswer && Now() < self.unreachableUntil) {
        // Another try at the worker just found unreachable: the call is
        // told so at once rather than wait for the try.
        c.Respond(HandlerReply{self.unreachableAnswer});
        return;
      }
      self.stash(c.Sender(), m);
      return;
    }
    if (auto* got = m.As<Connected>()) {
      // An attempt given up on (an interrupt, then a new lease).
      if (got->attempt != attempt) return;
      self.unstash(c);
      me->enterActive(self, c, zone, self.current, got->sshClient, attempt);
      return;
    }
    if (auto* f = m.As<ConnectionFailed>()) {
      if (f->attempt != attempt) return;
      if (!id.empty() && id == cachedID) {
        me->unreachable(self, c, zone, id, f->err);
        return;
      }
      self.ignored.insert(zone.ID);
      ++self.retries;
      // A worker never connected to is not left running: the next attempt
      // asks for another one.
      if (self.exterminator) {
        c.Send(self.exterminator, InterruptRequest{});
        self.exterminator = actor::Ref();
      }
      self.cache.resetCache();
      self.deactivate(c, false);
      self.current = lease::Lease{};
      self.logger.Error("Connection failed", "err", f->err, "retries", self.retries);
      self.logger.Info("Excluding zone due to connection failure", "zone", zone.ID, "excluded",
                       static_cast<int64_t>(self.ignored.size()), "retries", self.retries);
      self.unstash(c);
      if (self.retries >= kRetryLimit) {
        self.toFailed(c, m.AsError(), "failed:connection");
        return;
      }
      self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = ""});
      self.toIdle(c, "", zone, "idle:connection:retry");
      return;
    }
    if (m.Is<InterruptRequest>()) {
      self.deactivate(c, true);
      self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = id});
      // The worker is being terminated: it is not asked for again.
      self.cache.resetCache();
      self.current = lease::Lease{};
      // Held requests would otherwise wait for their time-out.
      self.unstash(c);
      self.toIdle(c, "", zone, "idle:interrupted");
    }
  };
}

void workerStates::startSSH(LeaseActor& self, actor::Context& ac, const base::Context& sshCtx,
                            const lease::Lease& lease, bool diagnosis, uint64_t attempt) {
  std::vector<tunnel::SSHClientOption> sshOpts{
      tunnel::WithAuth(self.keys.PrivateKey), tunnel::WithIndex(self.index()),
      tunnel::WithKeeper(self.keeper), tunnel::WithLogger(self.logger)};
  auto kit = opts.kitOptions;
  sshOpts.push_back(
      [kit](tunnel::sshClientOptions& o) { o.kitOptions.insert(o.kitOptions.end(), kit.begin(), kit.end()); });
  tunnel::WorkerLease worker(lease::WithSpecificEndpoints(lease, lease::OnlyTunneled(self.conf.Tunnel)));
  base::Go(
      [actorRef = ac.Self(), sshCtx, worker, sshOpts, diagnosis, attempt]() mutable {
        base::Time start = Now();
        sshOpts.insert(sshOpts.begin() + 1,
                       tunnel::WithKeepAliveErrorHandler([actorRef, sshCtx, start, attempt](const base::Error& err) {
                         // A connection the actor has let go of is no news.
                         if (sshCtx.Err()) return;
                         actorRef.Send(ConnectionFailed(
                             base::Wrap(err,
                                        "something went wrong with the SSH connection. Failed to send the "
                                        "keepalive packet"),
                             WithTime{start, Now() - start}, attempt));
                       }));
        auto c = tunnel::NewSSHClient(sshCtx, worker, sshOpts);
        WithTime took{start, Now() - start};
        if (!c) {
          actorRef.Send(ConnectionFailed(base::Wrap(c.error(), "ssh client creation"), took, attempt));
          return;
        }
        Connected got;
        got.start = took.start;
        got.duration = took.duration;
        got.diagnosis = diagnosis;
        got.sshClient = *c;
        got.attempt = attempt;
        actorRef.Send(std::move(got));
      },
      "lease-ssh");
}

void workerStates::enterActive(LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone,
                               const lease::Lease& lease, rvsdk::ssh::ClientPtr ssh, uint64_t attempt) {
  auto p = std::make_shared<activePeriod>();
  self.unreachableAnswer = nullptr;
  p->zone = zone;
  p->lease = lease;
  p->ssh = ssh;
  p->attempt = attempt;
  auto states = shared_from_this();
  // p is filled in place and owned from here on: a throw half way leaves
  // what was built (the context, the ports manager) to Ending. The active
  // state holds it once entered.
  self.releaseActive = [states, &self, p] { states->engineStop(self, *p); };
  auto tun = std::make_shared<tunnel::sshTunnel>(ssh);

  // Built first: a part that cannot be built keeps the retries counted.
  velkor::Middleware registryProxy;
  base::Error setupErr;
  const auto& reg = self.conf.PrivateImageProxyConfig;
  if (!reg.PrivateRegistryUrls.empty() && !reg.AllowedImageNameGlobs.empty()) {
    self.logger.Info("Private registry proxying is enabled");
    auto mw = velkor::registry::ProxyMiddleware(reg, self.logger);
    if (mw) registryProxy = *mw;
    else setupErr = base::Make<setupFailed>("registry proxy creation", mw.error());
  } else {
    self.logger.Debug("Private registry proxying is disabled");
  }
  const std::vector<engine::client::Opt> cliOpts{
      engine::client::WithDialContext([tun](const base::Context& ctx, const std::string&, const std::string&) {
        return tun->DialVelkor(ctx);
      }),
      engine::client::WithAPIVersionNegotiation()};
  auto cli = opts.engineClient ? opts.engineClient(cliOpts) : engine::client::NewClientWithOpts(cliOpts);
  if (!cli && !setupErr) setupErr = base::Make<setupFailed>("engine client", cli.error());
  if (!setupErr) {
    self.retries = 0;
    self.ignored.clear();
    self.logger.Debug("Successfully obtained the worker, reset retry counter", "zone", zone.ID);
  }

  p->id = ++periods;
  p->ext = std::make_shared<extenderState>(self.ctx, self.client, lease, self.index(), self.logger, p->id);
  self.extension = ac.SpawnPrefix(actor::Props::FromProducer(extender(p->ext)), "extend");
  actor::Ref me = ac.Self();
  auto counter = p->portActivities;
  p->ports = velkor::NewPortsManager(
      [tun](const base::Context& ctx, const std::string&, const std::string& addr) {
        return tun->DialContext(ctx, "tcp", addr);
      },
      opts.portsHost,
      [me, counter](int port) -> std::function<void(base::Error)> {
        int64_t id = ++*counter;
        me.Send(PortActivityStarted{.id = id, .port = port, .started = Now()});
        return [me, id](base::Error err) {
          if (err) me.Send(PortActivityFailed(err, id));
          else me.Send(PortActivityFinished{.id = id});
        };
      },
      {.logger = self.logger});
  auto [actx, acancel] = base::WithCancel(self.ctx);
  p->ctx = actx;
  p->cancel = acancel;

  base::http::HandlerPtr handler =
      velkor::NewAPIProxy(actx, std::make_shared<workerDialer>(tun, lease.ID), lease.ID, self.logger);
  if (auto sync = syncClient(self)) {
    std::string remote = self.cache.GetLease().ID;
    if (!remote.empty()) {
      // Pausing waits for the sessions, so it runs on a task as well; the
      // SSH connection ends after it, since the sessions still use it. Set
      // before the registration, which it undoes, so that the connection's
      // end always finds it.
      auto end = std::move(self.disconnectSSH);
      auto paused = base::MakeChan<base::Unit>();
      auto previousPause = self.syncPaused;
      self.syncPaused = paused;
      auto pause = [sync, remote, logger = self.logger, paused] {
        auto [pctx, cancel] = base::WithTimeout(base::Background(), kSyncStepTimeout);
        logger.Debug("Pausing synchronization sessions", "remote_id", remote);
        if (base::Error err = sync->PauseSyncs(pctx, filesync::ForRemote(remote)))
          logger.Warn("Failed to pause synchronization sessions", "remote_id", remote, "err", err);
        else
          logger.Debug("Paused synchronization sessions", "remote_id", remote);
        cancel();
        paused.Close().Ignore();
      };
      self.disconnectSSH = [sync, remote, end, pause](bool dead) {
        if (dead) {
          // Nothing goes over a connection that has ended: it ends at once
          // (and the calls still on it with it), and the sessions are
          // paused after.
          sync->UnregisterRemoteClient(remote);
          if (end) end(true);
          base::Go(pause, "lease-sync-pause");
          return;
        }
        base::Go(
            [sync, remote, end, pause] {
              pause();
              sync->UnregisterRemoteClient(remote);
              if (end) end(false);
            },
            "lease-sync-pause");
      };
      sync->RegisterRemoteClient(remote, ssh);
      // Off the mailbox: the first requests to the worker need not wait.
      base::Go(
          [sync, remote, logger = self.logger, ctx = self.ctx, previousPause] {
            auto [rctx, cancel] = base::WithTimeout(ctx, kSyncStepTimeout);
            // A pause of the previous connection's still under way would
            // undo this resume.
            base::Select(base::OnRecv(previousPause), base::OnDone(rctx));
            logger.Debug("Resuming synchronization sessions", "remote_id", remote);
            if (base::Error err = sync->ResumeSyncs(rctx, filesync::ForRemote(remote)))
              logger.Warn("Failed to resume synchronization sessions", "remote_id", remote, "err", err);
            else
              logger.Debug("Resumed synchronization sessions", "remote_id", remote);
            cancel();
          },
          "lease-sync-resume");
    }
    handler = velkor::MutagenMiddleware(sync, self.conf.BindMounts.AllowList, lease.ID, self.logger)(handler);
  } else {
    handler = velkor::BlockFileSystemAccessMiddleware(self.logger)(handler);
  }
  if (registryProxy) handler = registryProxy(handler);
  if (cli) handler = velkor::PortForwardingMiddleware(actx, *cli, p->ports)(handler);
  if (cli) rememberWorkerVersions(actx, *cli, self.cache, self.logger);
  if (setupErr) ac.Send(me, ConnectionFailed(setupErr, {}, attempt));
  p->chain = handler;
  self.submit(EngineStartedAction{.LeaseID = lease.ID, .Dialer = tun});
  p->engineReported = true;

  self.Transition([states, &self, p](actor::Context& c) { states->active(self, c, p); }, "active");
  // A restart of the actor ends the engine as leaving the state does; a
  // no-op once the state is left and its period gone.
  self.releaseActive = [states, &self, weak = std::weak_ptr<activePeriod>(p)] {
    if (auto held = weak.lock()) states->engineStop(self, *held);
  };
  self.cache.save(lease, zone, self.lastActivity);
  if (self.carried.leaseID == lease.ID) {
    // The same worker after its connection was lost: it goes on with the
    // lost period's idle time-out, extension and timer.
    const LeaseActor::carriedPeriod was = self.carried;
    self.carried = {};
    p->idleTimeout = was.idleTimeout;
    if (was.extending) p->ext->extend();
    p->ext->armedSince(was.idleSince);
    base::Duration left = std::max(was.idleSince + was.idleTimeout - Now(), base::Duration::zero());
    p->passivationScheduled = true;
    p->cancelPassivation = ac.ReenterAfter(left, [](actor::Context& c) { c.Send(c.Self(), passivate{}); });
  } else {
    self.carried = {};
  }
  // Calls skip the actors from now on, until the route closes.
  p->me = me;
  p->open.store(true);
  if (ac.Parent()) ac.Request(ac.Parent(), PublishedRoute{self.index(), directRoute(p)});
}

void workerStates::engineStop(LeaseActor& self, activePeriod& p, bool drain) {
  p.open.store(false);
  base::Time last{base::Time::duration(p.lastDirect.load())};
  if (last > self.lastActivity) self.lastActivity = last;
  if (p.stopped) return;
  p.stopped = true;
  p.unschedule();
  // A period whose building failed before its engine was reported has none to stop.
  if (p.engineReported) self.submit(EngineStoppingAction{.LeaseID = p.lease.ID});
  if (!drain) p.cancel();
  if (p.ports) p.ports->Stop();
}

base::http::HandlerPtr workerStates::requestHandler(const LeaseActor& self, const activePeriod& p,
                                                    const actor::Ref& me, const HandlerRequest& r) {
  bool diagnosis = r.diagnosis, internal = r.internalCall;
  // The call is tracked on this task, not by a turn of the extender; the
  // idle messages it causes go to the lease actor.
  return base::http::MakeHandler([ext = p.ext, chain = p.chain, me, diagnosis, internal, cache = self.cache](
                                     base::http::ResponseWriter& w, base::http::Request& req) {
    if (serveTracked(*ext, me, chain, diagnosis, internal, w, req, nullptr, base::NewUUIDv4())) return;
    // The worker was released between the hand-over and now: an internal
    // call gets what the idle slot answers (the worker's versions among
    // them); any other is served while the connection still drains.
    if (internal) {
      if (auto answer = idleAnswer(req.ctx, cache)) {
        answer->ServeHTTP(w, req);
        return;
      }
    }
    chain->ServeHTTP(w, req);
  });
}

void workerStates::active(LeaseActor& self, actor::Context& ac, const std::shared_ptr<activePeriod>& p) {
  const actor::Message& m = ac.Message();
  if (m.Is<actor::Stopping>()) {
    // A runtime switch leaves no listener, monitor or subscription behind.
    engineStop(self, *p);
    return;
  }
  if (auto* r = m.As<HandlerRequest>()) {
    if (p->ended()) {
      // Before the keep-alive's report: the call waits for the next
      // connection, which it starts.
      disconnected(self, ac, *p, true, true);
      ac.Forward(ac.Self());
      return;
    }
    self.lastActivity = Now();
    if (!r->diagnosis) p->idleTimeout = configuredIdleTimeout(self);
    if (!r->internalCall) p->ext->touched();
    ac.Respond(HandlerReply{requestHandler(self, *p, ac.Self(), *r)});
    return;
  }
  if (m.Is<PortActivityStarted>() || m.Is<PortActivityFinished>() || m.Is<PortActivityFailed>()) {
    if (m.Is<PortActivityFinished>()) self.lastActivity = Now();
    if (self.extension) ac.Forward(self.extension);
    return;
  }
  if (auto* b = m.As<BlockIdle>()) {
    if (b->period != 0 && b->period != p->id) return;  // an earlier period's
    p->unschedule();
    // The extender tells one only while no timer runs; another sender's
    // drops the timer, and the extender must know to ask for a new one.
    if (b->period == 0 && p->ext) p->ext->timerDropped();
    return;
  }
  if (auto* a = m.As<AllowIdle>()) {
    if (a->period != 0 && a->period != p->id) return;
    p->unschedule();
    p->passivationScheduled = true;
    p->cancelPassivation =
        ac.ReenterAfter(idleTimeoutOf(self, *p), [](actor::Context& c) { c.Send(c.Self(), passivate{}); });
    return;
  }
  if (m.Is<passivate>()) {
    // One from a period that has been left, or cancelled since it was sent.
    if (!p->passivationScheduled) return;
    // Calls and connections since the timer was set do not reset it: it
    // asks now whether, and how much longer, the worker must stay.
    if (p->ext) {
      // Closed before the check: a direct call either counts in it or
      // finds the route closed and asks the actor.
      p->open.store(false);
      base::Duration left = p->ext->untilIdle(idleTimeoutOf(self, *p));
      if (left > base::Duration::zero()) {
        p->open.store(true);
        p->cancelPassivation = ac.ReenterAfter(left, [](actor::Context& c) { c.Send(c.Self(), passivate{}); });
        return;
      }
    }
    engineStop(self, *p, true);
    // The agent's own calls under way keep no worker, but finish.
    releaseAfterCalls(self, p);
    self.deactivate(ac, false);
    self.carried = {};
    self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = p->lease.ID});
    self.toIdle(ac, p->lease.ID, p->zone, "idle");
    self.lostRounds = 0;
    self.lastActivity = Now();
    self.cache.save(p->lease, p->zone, self.lastActivity);
    return;
  }
  if (m.Is<InterruptRequest>()) {
    engineStop(self, *p);
    self.deactivate(ac, true);
    self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = p->lease.ID});
    // The worker is being terminated: it is not asked for again.
    self.cache.resetCache();
    self.carried = {};
    self.current = lease::Lease{};
    self.toIdle(ac, "", p->zone, "idle:interrupted");
    return;
  }
  if (auto* f = m.As<ConnectionFailed>()) {
    if (f->attempt != p->attempt) return;  // an earlier connection's
    if (!base::As<setupFailed>(f->err)) {
      disconnected(self, ac, *p, false, true);
      return;
    }
    self.ignored.insert(p->zone.ID);
    ++self.retries;
    if (self.retries < kRetryLimit) {
      disconnected(self, ac, *p, false, false);
      return;
    }
    engineStop(self, *p);
    self.deactivate(ac, false);
    self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = p->lease.ID});
    self.toFailed(ac, m.AsError(), "failed:connection");
  }
}

void workerStates::disconnected(LeaseActor& self, actor::Context& ac, activePeriod& p, bool reconnect, bool dead) {
  self.lostRounds = Now() - p.began < kSteadyConnection ? self.lostRounds + 1 : 1;
  // Calls cut off with the connection end with it.
  bool releasedMeanwhile = false;
  if (p.ext) {
    self.carried = {.leaseID = p.lease.ID,
                    .idleTimeout = idleTimeoutOf(self, p),
                    .extending = p.ext->extending(),
                    .idleSince = p.ext->lastEnd()};
    releasedMeanwhile = self.carried.releasedBy(Now());
  }
  engineStop(self, p);
  self.deactivate(ac, false, dead);
  self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = p.lease.ID});
  if (releasedMeanwhile) {
    // Found lost only after its idle time had run out: the worker would
    // have been released by now, and the slot goes on as after a release.
    self.carried = {};
    self.toIdle(ac, p.lease.ID, p.zone, "idle");
    return;
  }
  self.toDisconnected(ac, p.lease.ID, p.zone, "idle:disconnected");
  if (!reconnect || !self.shouldObtainPreviousLease(p.lease.ID, p.zone)) return;
  self.submit(broker::PickedServerAction{.Idx = self.index(), .ID = p.zone.ID, .Server = p.zone.LeaseEndpoint});
  self.toObtaining(ac, p.lease.ID, false, p.zone, "obtaining:cached");
}

void workerStates::unreachable(LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone,
                               const std::string& id, const base::Error& err) {
  ++self.lostRounds;
  // Stopped, not interrupted: the worker is not terminated.
  self.deactivate(ac, false);
  self.current = lease::Lease{};
  self.logger.Warn("The worker cannot be reached, keeping its lease", "worker_id", id, "err", err, "rounds",
                   self.lostRounds);
  std::string body = "{\"message\":";
  base::json::AppendQuoted(&body,
                           fmt::format("the worker {} cannot be reached ({}); still trying to connect to it", id,
                                       err.Message()),
                           false);
  body += "}\n";
  auto answer = base::http::MakeHandler([body](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(503);
    (void)w.Write(body.data(), body.size());
  });
  self.unreachableAnswer = answer;
  self.unreachableUntil = Now() + kUnreachableAnswerWindow;
  std::deque<stashed> held;
  held.swap(self.queue);
  for (auto& s : held) {
    if (s.msg.Is<HandlerRequest>()) ac.Send(s.replyTo, HandlerReply{answer});
    else self.queue.push_back(std::move(s));
  }
  self.unstash(ac);
  self.submit(broker::PassivationAction{.Idx = self.index(), .PreviousLeaseID = id});
  self.toDisconnected(ac, id, zone, "idle:connection:retry");
}

}  // namespace

ConnectingState WorkerConnecting(WorkerOptions opts) {
  auto states = std::make_shared<workerStates>(std::move(opts));
  return [states](LeaseActor& self, actor::Context& ac, const discovery::Datacenter& zone, const lease::Lease& lease,
                  bool diagnosis) { return states->connecting(self, ac, zone, lease, diagnosis); };
}

}  // namespace agent::lease::manage
