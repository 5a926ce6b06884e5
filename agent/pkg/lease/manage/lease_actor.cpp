/*
 * Runs one slot's worker lease as a state machine: idle, discovery, obtaining, then the connecting
 * state, with a failed state for errors it gives up on. A call that reaches idle starts the next
 * step and is sent back to the actor, so the state entered next holds it until there is an
 * outcome. Slow work runs in background tasks that touch no members and report by numbered
 * messages, which lets late results be told apart. The failure count, the excluded zones and the
 * cached lease outlive a single state and decide whether a failure leads back to idle or to
 * failed.
 */
#include "agent/pkg/lease/manage/lease_actor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/exterminator.h"
#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/routing.h"
#include "base/duration.h"
#include "base/retry.h"
#include "base/task.h"

namespace agent::lease::manage {

namespace {

base::Time Now() { return base::RealClock().Now(); }

// The error of type T in err's chain, as an error of its own.
template <typename T>
base::Error Find(const base::Error& err) {
  // Depth first: an error is tested before the ones it wraps, so the outermost match wins. The
  // match is returned with whatever it wraps itself, but without the layers around it. An empty
  // error gives an empty error, which callers test as false.
  if (!err) return base::Error();
  if (dynamic_cast<const T*>(err.node())) return err;
  for (const auto& inner : err.Unwrap())
    if (base::Error found = Find<T>(inner)) return found;
  return base::Error();
}

// The set is ordered, so the ids come out sorted and without duplicates.
std::vector<std::string> Ids(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Numbers the discovery and obtain tasks of all lease actors: a fresh
// instance's tasks never share a number with those of the one it replaced.
std::atomic<uint64_t> tasks{0};

// The wait before an obtain after `failures` counted failures.
base::Duration retryPause(int failures) {
  // Failures are counted from 1 but the back-off step from 0. This guard also keeps the
  // subtraction below from wrapping when it is cast to unsigned.
  if (failures <= 0) return base::Duration::zero();
  auto cfg = base::retry::MakeConfig(base::retry::Delay(kRetryBackOff),
                                     base::retry::DelayType(base::retry::BackOffDelay),
                                     base::retry::MaxJitter(kRetryBackOff / 2), base::retry::MaxDelay(kMaxRetryBackOff));
  return base::retry::NextDelay(cfg, static_cast<unsigned>(failures - 1));
}

// The wait before asking again for the slot's worker after `rounds` lost.
base::Duration roundPause(int rounds) {
  // Round 2 waits 1 s, round 3 waits 2 s, round 4 waits 4 s, and round 5 would wait 8 s but is cut
  // to 5 s. The shift stops at 8, so a long run of lost rounds cannot overflow it before the cap
  // applies.
  if (rounds <= 1) return base::Duration::zero();
  base::Duration d = kRoundBackOff * (1 << std::min(rounds - 2, 8));
  return std::min(d, kMaxRoundBackOff);
}

base::http::HandlerPtr failureHandler(std::string text) {
  // The text is captured by value because the handler runs after the actor has finished with the
  // message that produced it.
  return base::http::MakeHandler([text](base::http::ResponseWriter& w, base::http::Request&) {
    writePlainError(w, 500, text);
    w.Flush().Ignore();
  });
}

}  // namespace

// Members are initialised in the order the class declares them, and opts comes after conf and
// keys. Both are therefore copied out of o before o is moved from; declaring opts earlier would
// leave them reading a moved-from object.
LeaseActor::LeaseActor(CurrentContext c, logs::Slog l, logs::Slog transitions, std::shared_ptr<lease::Client> cl,
                       std::shared_ptr<discovery::Cloud> cd, std::shared_ptr<broker::EngineKeeper> k, cachedLease ca,
                       StateOptions o)
    : loggedBehavior(std::move(transitions)),
      ctx(std::move(c)),
      cache(std::move(ca)),
      client(std::move(cl)),
      conf(o.conf),
      cloud(std::move(cd)),
      keys(o.keys),
      keeper(std::move(k)),
      logger(std::move(l)),
      opts(std::move(o)) {}

// Handles what concerns the actor in every state, then passes the message on to the current state.
// That is why a stop also reaches discovering and obtaining, which cancel their task on it. A
// stray lease is the exception and goes no further.
void LeaseActor::Receive(actor::Context& ac) {
  const actor::Message& m = ac.Message();
  if (m.Is<actor::Started>()) {
    logger.Info("Serving requests with cloud runtime");
    state::Lease cached = cache.GetLease();
    // Restored from the cache so that the age limit on reusing a lease runs from the worker's real
    // last activity, not from this start of the actor.
    lastActivity = cached.LastActivity;
    discovery::Datacenter zone = cache.GetDC();
    submit(broker::PassivationAction{.Idx = index(), .PreviousLeaseID = cached.ID});
    toIdle(ac, cached.ID, zone, "idle");
  } else if (m.Is<actor::Stopping>()) {
    disconnect();
    // The queue is emptied before anything is answered, so Ending, which walks the same queue,
    // cannot answer a request twice. Held interrupts are dropped without a reply.
    std::deque<stashed> held;
    held.swap(queue);
    for (const auto& s : held)
      if (s.msg.Is<HandlerRequest>()) ac.Send(s.replyTo, HandlerReply{workerStoppingHandler()});
  } else if (auto* t = m.As<actor::Terminated>()) {
    // A late notice about an earlier exterminator must not clear the reference to the one now in
    // use, hence the comparison.
    if (exterminator && t->who == exterminator) exterminator = actor::Ref();
  } else if (auto* o = m.As<Obtained>(); o && o->attempt != obtainAttempt) {
    // Task numbers start at 1 and obtainAttempt is 0 while no obtain is awaited, so a lease that
    // arrives then always lands here.
    letGoOfStray(o->lease);
    return;
  }
  loggedBehavior::Receive(ac);
}

bool LeaseActor::shouldObtainPreviousLease(const std::string& leaseID, const discovery::Datacenter& zone) const {
  // A lease is worth asking for again only in the zone that issued it, so both its id and that
  // zone's endpoint must be known. A configured endpoint, if there is one, must be the same, and
  // the capability must match exactly. A lease exactly two hours old still qualifies.
  if (leaseID.empty() || zone.LeaseEndpoint.empty()) return false;
  if (!conf.Endpoint.empty() && zone.LeaseEndpoint != conf.Endpoint) return false;
  if (zone.Capability != conf.DiscoveryCapability) return false;
  return !(Now() > lastActivity + kMaxCachedLeaseAge);
}

// ---- idle

void LeaseActor::toIdle(actor::Context& ac, std::string previousLeaseID, discovery::Datacenter zone,
                        std::string title) {
  // Read again when an obtain of the cached worker fails: it decides which of the two idle states
  // the slot returns to.
  lost = false;
  Transition([this, previousLeaseID, zone](actor::Context& c) { idle(c, previousLeaseID, zone, false); },
             std::move(title));
}

void LeaseActor::toDisconnected(actor::Context& ac, std::string previousLeaseID, discovery::Datacenter zone,
                                std::string title) {
  lost = true;
  Transition([this, previousLeaseID, zone](actor::Context& c) { idle(c, previousLeaseID, zone, true); },
             std::move(title));
}

void LeaseActor::idle(actor::Context& ac, const std::string& previousLeaseID, const discovery::Datacenter& zone,
                      bool anyCall) {
  // Idle acts on calls alone. An interrupt finds no worker to end here and is ignored.
  auto* r = ac.Message().As<HandlerRequest>();
  if (!r) return;
  // The period left over counts only if it belongs to this very lease. With an idle time-out of 10
  // minutes and a last activity at 12:00, a call at 12:10 or later takes this branch.
  if (anyCall && carried.leaseID == previousLeaseID && carried.releasedBy(Now())) {
    // The worker's idle time ran out while it was cut off: it would have
    // been released by now, and the slot goes on as after a release.
    logger.Debug("The lost worker's idle time has passed", "worker_id", previousLeaseID);
    // Clearing the local flag matters as much as the transition: the rest of this function still
    // handles the present call, which must now be treated as in plain idle.
    carried = {};
    anyCall = false;
    lost = false;
    Transition([this, previousLeaseID, zone](actor::Context& c) { idle(c, previousLeaseID, zone, false); }, "idle");
  }
  // After a lost connection even internal calls go to the worker, but only while its lease can
  // still be asked for. Otherwise they may be answered from the cache below, and one that gets no
  // answer there starts a worker like any other call.
  const bool reconnect = anyCall && shouldObtainPreviousLease(previousLeaseID, zone);
  if (r->internalCall && !reconnect) {
    if (auto answer = idleAnswer(r->ctx, cache)) {
      ac.Respond(HandlerReply{std::move(answer)});
      return;
    }
  }
  if (reconnect && unreachableAnswer && Now() < unreachableUntil) {
    // Just found unreachable: the call is told at once, and starts the
    // next attempt without waiting for it.
    ac.Respond(HandlerReply{unreachableAnswer});
    // The call has had its reply, so it is not sent on to the next state as the calls below are;
    // that would answer it twice.
    submit(broker::PickedServerAction{.Idx = index(), .ID = zone.ID, .Server = zone.LeaseEndpoint});
    toObtaining(ac, previousLeaseID, false, zone, "obtaining:cached");
    return;
  }
  // A reusable lease skips discovery, since its zone is already known. On either path the call is
  // then sent to the actor again with its original sender, so that the new state holds it.
  if (shouldObtainPreviousLease(previousLeaseID, zone)) {
    logger.Debug("Previous worker lease detected", "worker_id", previousLeaseID, "endpoint", zone.LeaseEndpoint);
    submit(broker::PickedServerAction{.Idx = index(), .ID = zone.ID, .Server = zone.LeaseEndpoint});
    // A cached worker is always asked for as an ordinary request.
    toObtaining(ac, previousLeaseID, false, zone, "obtaining:cached");
  } else {
    toDiscovery(ac, r->diagnosis, "discovery");
  }
  // A version call that obtains counts as the worker's activity: the
  // worker goes after the idle time-out.
  if (r->internalCall && !reconnect)
    ac.RequestWithCustomSender(ac.Self(), HandlerRequest{r->ctx, r->diagnosis, false}, ac.Sender());
  else ac.Forward(ac.Self());
}

// ---- discovery

void LeaseActor::toDiscovery(actor::Context& ac, bool diagnosis, std::string title) {
  // A zero or negative time-out in the options selects the default of one hour.
  base::Duration limit = conf.DiscoveryTimeout > base::Duration(0) ? conf.DiscoveryTimeout : kDefaultDiscoveryTimeout;
  auto [dctx, cancel] = base::WithTimeout(ctx, limit);
  const uint64_t attempt = ++tasks;
  // The task works on copies, among them the excluded zones as they are now, because it runs
  // beside the actor and must not read members that later messages change.
  base::Go(
      [self = ac.Self(), cloud = cloud, dctx = dctx, excluded = ignored, idx = index(), attempt] {
        base::Time start = Now();
        auto zone = cloud ? cloud->Pick(dctx, excluded, idx)
                          : base::Result<discovery::Datacenter>(base::New("no zone discovery"));
        WithTime took{start, Now() - start};
        if (zone) {
          EndpointFound found;
          found.start = took.start;
          found.duration = took.duration;
          found.dc = *zone;
          found.attempt = attempt;
          self.Send(std::move(found));
        } else {
          self.Send(DiscoveryFailed(zone.error(), took, attempt));
        }
      },
      "lease-discovery");
  // Kept in a member as well as in the state's closure, so that Ending can cancel the task without
  // knowing which state is current.
  cancelTask = cancel;
  Transition([this, diagnosis, cancel = cancel,
              attempt](actor::Context& c) { discovering(c, diagnosis, cancel, attempt); },
             std::move(title));
}

void LeaseActor::discovering(actor::Context& ac, bool diagnosis, const base::CancelFunc& cancel,
                             uint64_t attempt) {
  const actor::Message& m = ac.Message();
  if (m.Is<actor::Stopping>()) {
    cancel();
    return;
  }
  // Interrupts are held along with calls, so they reach the following states in turn rather than
  // being lost while the zone is sought.
  if (m.Is<HandlerRequest>() || m.Is<InterruptRequest>()) {
    stash(ac.Sender(), m);
    return;
  }
  if (auto* found = m.As<EndpointFound>()) {
    if (found->attempt != attempt) return;  // a task of an instance that has gone
    cancel();
    unstash(ac);
    // The empty id asks for a fresh worker: nothing ties this zone to the slot's earlier lease.
    toObtaining(ac, "", diagnosis, found->dc, "discovered");
    return;
  }
  if (auto* f = m.As<DiscoveryFailed>()) {
    if (f->attempt != attempt) return;
    cancel();
    unstash(ac);
    auto* none = base::As<discovery::NoZonesError>(f->err);
    // No zone is left only because earlier failures excluded some, so the exclusions are lifted
    // and discovery starts afresh from idle. The failure count is kept on purpose: each zone that
    // fails again adds to it, which bounds how often this can repeat.
    if (none && none->Discarded() > 0 && retries < kRetryLimit) {
      ignored.clear();
      logger.Warn("No other zones left to try, retrying discovery with previously excluded zones", "err", f->err,
                  "retries", retries);
      submit(broker::PassivationAction{.Idx = index(), .PreviousLeaseID = ""});
      toIdle(ac, "", {}, "idle:discovery:reset");
      return;
    }
    // The whole message is passed as the error, not just its inner cause, because failed looks for
    // a DiscoveryFailed in it to send to the parent.
    toFailed(ac, m.AsError(), "failed:discovery");
  }
}

// ---- obtaining

void LeaseActor::toObtaining(actor::Context& ac, std::string previousLeaseID, bool diagnosis,
                             discovery::Datacenter zone, std::string title) {
  // The limit starts before the pause below, so the pause is part of it: with 60 s allowed and a 5
  // s pause, 55 s remain for the client.
  auto [limited, cancel] = base::WithTimeout(ctx, opts.obtainTimeout);
  base::Context octx = lease::DiagnosisContext(limited, diagnosis);
  const uint64_t attempt = ++tasks;
  obtainAttempt = attempt;
  askedPrevious = previousLeaseID;
  // The longer wait wins. With no counted failures but three lost rounds the slot waits 2 s. Lost
  // rounds concern the slot's own worker, so they do not delay a request for a fresh one.
  const base::Duration pause = std::max(retryPause(retries), roundPause(previousLeaseID.empty() ? 0 : lostRounds));
  base::Go(
      [self = ac.Self(), client = client, octx, cancel = cancel, zone, previousLeaseID,
       key = lease::SSHPublicKey{keys.PublicKey.type, keys.PublicKey.wire}, idx = index(), attempt, pause] {
        if (pause > base::Duration::zero()) {
          // Cancelling the context ends the pause early, so a stop does not have to sit it out.
          base::Select(base::OnRecv(base::RealClock().After(pause)), base::OnDone(octx));
        }
        // Taken after the pause, so the reported duration covers the client's work alone.
        base::Time start = Now();
        auto got = client ? client->ObtainLease(octx, zone, previousLeaseID, key, idx)
                          : base::Result<lease::Lease>(base::New("no lease client"));
        WithTime took{start, Now() - start};
        // The context is released here on success and failure alike, which is why obtaining calls
        // cancel only for a stop.
        cancel();
        if (got) {
          Obtained o;
          o.start = took.start;
          o.duration = took.duration;
          o.lease = *got;
          o.attempt = attempt;
          self.Send(std::move(o));
        } else {
          self.Send(ObtainFailed(got.error(), took, zone, attempt));
        }
      },
      "lease-obtain");
  cancelTask = cancel;
  Transition([this, diagnosis, zone, cancel = cancel,
              attempt](actor::Context& c) { obtaining(c, diagnosis, zone, cancel, attempt); },
             std::move(title));
}

void LeaseActor::obtaining(actor::Context& ac, bool diagnosis, const discovery::Datacenter& zone,
                           const base::CancelFunc& cancel, uint64_t attempt) {
  const actor::Message& m = ac.Message();
  if (m.Is<actor::Stopping>()) {
    // A lease that arrives after the stop would never be used.
    cancel();
    return;
  }
  // Must come before the branch that holds calls. It applies only when the slot's earlier worker
  // was asked for; calls waiting for a fresh worker are held as usual.
  if (m.Is<HandlerRequest>() && !askedPrevious.empty() && unreachableAnswer && Now() < unreachableUntil) {
    // The attempt after the slot's worker was just found unreachable: a
    // call is told so at once rather than wait for it.
    ac.Respond(HandlerReply{unreachableAnswer});
    return;
  }
  if (m.Is<HandlerRequest>() || m.Is<InterruptRequest>()) {
    stash(ac.Sender(), m);
    return;
  }
  if (auto* o = m.As<Obtained>()) {
    if (o->attempt != attempt) return;
    // From here no obtain is awaited, so a lease arriving later is treated as a stray by Receive.
    obtainAttempt = 0;
    lastActivity = Now();
    submit(broker::ObtainedLeaseAction{.Idx = index(),
                                       .DatacenterID = zone.ID,
                                       .Endpoint = zone.LeaseEndpoint,
                                       .LeaseID = o->lease.ID,
                                       .IgnoredDCs = Ids(ignored),
                                       .AcquisitionDuration = o->duration});
    // Saved before any attempt to connect, so that an actor restarted while connecting finds this
    // lease in the cache and can ask for it again.
    cache.save(o->lease, zone, lastActivity);
    exterminator =
        ac.SpawnPrefix(exterminatorProps(conf.TerminateRemoteWorkers, o->lease, index(), client), "exterminator");
    unstash(ac);
    lease::Lease obtained = o->lease;
    // The receive function is built while obtaining is still the current state; a connecting state
    // given in the options replaces the built-in one entirely.
    actor::ReceiveFunc next = opts.connecting ? opts.connecting(*this, ac, zone, obtained, diagnosis)
                                              : connecting(ac, zone, obtained, diagnosis);
    Transition(std::move(next), "obtained");
    return;
  }
  auto* f = m.As<ObtainFailed>();
  if (!f || f->attempt != attempt) return;
  obtainAttempt = 0;
  const base::Error& err = f->err;
  const std::string previous = askedPrevious;
  // The cached lease holds the user's containers: it is forgotten only when
  // the service says it is gone (410) or denies it (402), never for a
  // failure that may pass (a 503, a time-out, a broken answer) nor for one
  // of the sign-in or the client that a new sign-in or version mends.
  const bool gone = base::As<lease::NoLeaseFoundError>(err) || base::As<lease::LeaseDeniedError>(err);
  if (gone) {
    cache.resetCache();
    carried = {};
  }
  // Neither the failure count nor the exclusions change here: a vanished lease says nothing
  // against its zone. With the id now empty, the next call goes through discovery.
  if (base::As<lease::NoLeaseFoundError>(err)) {
    unstash(ac);
    submit(broker::PassivationAction{.Idx = index(), .PreviousLeaseID = ""});
    toIdle(ac, "", {}, "idle:retry:lease-not-found");
    return;
  }
  logger.Warn("Failed to obtain a worker lease", "dc", f->dc.ID, "endpoint", f->dc.LeaseEndpoint, "err", err);
  if (base::As<lease::PermanentLeaseObtainError>(err)) {
    unstash(ac);
    toFailed(ac, err, "failed:obtain:permanently");
    return;
  }
  if (base::As<lease::LeaseDeniedError>(err)) {
    unstash(ac);
    toFailed(ac, err, "failed:obtain:disabled");
    return;
  }
  // A failure to get the cached worker back raises the count but does not exclude its zone, since
  // that worker can be had nowhere else. Counting from zero, the sixth failure still returns to
  // idle with the lease, and the seventh gives up.
  if (!previous.empty()) {
    ++retries;
    logger.Warn("Failed to obtain the slot's cached worker, keeping its lease", "worker_id", previous, "err", err,
                "retries", retries);
    if (retries < kRetryLimit) {
      unstash(ac);
      submit(broker::PassivationAction{.Idx = index(), .PreviousLeaseID = previous});
      // A slot whose connection was lost goes on asking for the worker at
      // any call, as before the failure.
      if (lost) toDisconnected(ac, previous, zone, fmt::format("idle:retry:cached:{}", retries));
      else toIdle(ac, previous, zone, fmt::format("idle:retry:cached:{}", retries));
      return;
    }
    submit(broker::AllEndpointsFailedAction{.Idx = index(), .IgnoredDCs = Ids(ignored), .FailureDuration = f->duration});
    unstash(ac);
    toFailed(ac, base::Make<lease::TooManyContactAttemptsError>(), "failed:obtain");
    return;
  }
  ignored.insert(f->dc.ID);
  ++retries;
  logger.Info("Excluding zone due to obtain failure", "zone", f->dc.ID, "excluded",
              static_cast<int64_t>(ignored.size()), "retries", retries);
  // The two limits differ because failures of the cached worker add to retries alone. Three of
  // those followed by four failed zones reach 7 retries with only 4 zones excluded, and that ends
  // the attempts too.
  if (static_cast<int>(ignored.size()) < kRetryLimit && retries < kRetryLimit) {
    unstash(ac);
    submit(broker::PassivationAction{.Idx = index(), .PreviousLeaseID = ""});
    toIdle(ac, "", {}, fmt::format("idle:retry:{}", retries));
    return;
  }
  submit(broker::AllEndpointsFailedAction{.Idx = index(), .IgnoredDCs = Ids(ignored), .FailureDuration = f->duration});
  unstash(ac);
  toFailed(ac, base::Make<lease::TooManyContactAttemptsError>(), "failed:obtain");
}

void LeaseActor::letGoOfStray(const lease::Lease& stray) {
  // Spares the lease in use and the cached one: a late answer may name the same worker the slot
  // already holds or will ask for again, and terminating it would destroy that worker.
  if (stray.ID.empty() || stray.ID == current.ID || stray.ID == cache.GetLease().ID || !client) return;
  logger.Info("Terminating a worker obtained for an attempt given up on", "worker_id", stray.ID);
  base::Go(
      [client = client, stray, idx = index(), logger = logger] {
        // Built on the background context, not the slot's, so that the termination still goes
        // through when the slot itself is being shut down. Its own time-out bounds it instead.
        auto [tctx, release] = base::WithTimeout(base::Background(), kTerminateTimeout);
        if (base::Error err = client->TerminateLease(tctx, stray, idx))
          logger.Warn("Failed to terminate the worker", "worker_id", stray.ID, "err", err);
        release();
      },
      "lease-terminate-stray");
}

// ---- failed

void LeaseActor::toFailed(actor::Context& ac, base::Error err, std::string title) {
  // A placeholder until a call arrives: failed reads this time only once it is restarting, and
  // sets a new one when it begins to.
  base::Time restartAt = Now() + opts.restartDelay;
  Transition([this, err, restartAt](actor::Context& c) { failed(c, err, false, restartAt); }, std::move(title));
}

// Each call is answered first and the consequences follow. Errors meant for the parent are sent
// again on every call and leave the state as it is; other errors start one timed restart.
void LeaseActor::failed(actor::Context& ac, const base::Error& err, bool restarting, base::Time restartAt) {
  if (!ac.Message().Is<HandlerRequest>()) return;
  std::string text;
  if (restarting) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - Now());
    if (left.count() < 0) left = {};
    // Rounded down: 9870 ms left is shown as 9.8 s. A restart that is already due shows zero, not
    // a negative time.
    left = left - left % 100;  // whole tenths
    text = fmt::format("Failed to get a worker: {} (restart in {})", err.Message(), base::FormatDuration(left));
  } else {
    text = fmt::format("Failed to get a worker: {}", err.Message());
  }
  ac.Respond(HandlerReply{failureHandler(std::move(text))});

  const actor::Ref& parent = ac.Parent();
  // The parent receives the typed error found in the chain, not the wrapper around it, under the
  // name of its type.
  if (base::Error p = Find<lease::PermanentLeaseObtainError>(err)) {
    logger.Error("Unrecoverable error", "err", err);
    if (parent) ac.Send(parent, actor::Message::FromError(p, "lease::PermanentLeaseObtainError"));
    return;
  }
  if (base::Error d = Find<lease::LeaseDeniedError>(err)) {
    logger.Warn("Cannot process request because QXC has been disabled", "err", err);
    if (parent) ac.Send(parent, actor::Message::FromError(d, "lease::LeaseDeniedError"));
    return;
  }
  if (auto* df = base::As<DiscoveryFailed>(err)) {
    logger.Error("Unrecoverable discovery error", "err", err);
    if (parent) ac.Send(parent, DiscoveryFailed(*df));
    return;
  }
  // The timer is already running, so later calls only get the answer with the time left; without
  // this each one would schedule another failure.
  if (restarting) return;
  base::Time at = Now() + opts.restartDelay;
  Transition([this, err, at](actor::Context& c) { failed(c, err, true, at); }, "failed:broken");
  logger.Error("The current state is failing to serve requests, will restart", "delay", opts.restartDelay, "err",
               err);
  // The actor keeps answering calls during the delay, and the failure is then raised from within
  // its own turn. The error is copied because this runs long after the present message.
  ac.ReenterAfter(opts.restartDelay, [err](actor::Context& c) {
    c.Fail(base::Errorf("Failed to get a worker: {}", err.Message()));
  });
}

// ---- leaving a worker

void LeaseActor::Ending(actor::Context& ac, bool restart) {
  if (auto c = std::move(cancelTask)) c();
  if (auto r = std::move(releaseActive)) r();
  disconnect();
  std::deque<stashed> held;
  held.swap(queue);
  // On a restart held messages of both kinds go back to the actor's own address with their
  // original reply address, so callers wait on without noticing. On a final stop only calls get a
  // reply.
  for (auto& s : held) {
    if (restart) ac.RequestWithCustomSender(ac.Self(), std::move(s.msg), s.replyTo);
    else if (s.msg.Is<HandlerRequest>()) ac.Send(s.replyTo, HandlerReply{workerStoppingHandler()});
  }
}

void LeaseActor::deactivate(actor::Context& ac, bool interrupt, bool dead) {
  if (extension) {
    ac.Stop(extension);
    extension = actor::Ref();
  }
  if (exterminator) {
    // Forward passes on the message being handled, so interrupt may be true only while the actor
    // is handling the interrupt itself.
    if (interrupt) ac.Forward(exterminator);
    else ac.Stop(exterminator);
    exterminator = actor::Ref();
  }
  disconnect(dead);
}

void LeaseActor::disconnect(bool dead) {
  // The callback is replaced by a no-op before it runs, so the connection is ended once even
  // though a stop reaches this from both Receive and Ending.
  auto end = std::move(disconnectSSH);
  disconnectSSH = [](bool) {};
  if (end) end(dead);
}

actor::Producer NewState(CurrentContext ctx, logs::Slog logger, std::shared_ptr<lease::Client> client,
                         std::shared_ptr<discovery::Cloud> cloud, std::shared_ptr<broker::EngineKeeper> keeper,
                         std::shared_ptr<leaseStore> store, StateOptions opts) {
  logs::Slog slot = logger.With("index", ctx.index);
  logs::Slog state = slot.With("component", "lease-state");
  // Everything is captured by value, so each instance starts from the same options with fresh
  // counters, while the client, the keeper and the store are shared. The store is what carries the
  // slot's lease across a restart.
  return [=] {
    return std::make_unique<LeaseActor>(ctx, state, slot, client, cloud, keeper, cachedLease{ctx.index, store}, opts);
  };
}

}  // namespace agent::lease::manage
