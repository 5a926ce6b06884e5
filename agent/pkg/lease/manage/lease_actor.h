// The cloud lease actor "lease-N": one per slot of the cloud runtime. It
// starts without a worker; the first engine call that needs one makes it
// find a zone (or reuse the slot's cached lease, less than 2 hours after
// the worker's last activity), obtain a worker lease there and hand the
// lease to its connecting state. Requests that arrive meanwhile are held
// and replayed at each change of state; failures it cannot get over are
// answered, and the permanent ones passed up to the router. An obtain
// after counted failures waits first (growing pauses); a lease that comes
// for an obtain given up on is terminated.
//
//   auto producer = manage::NewState(manage::CurrentContext(managerCtx, slot), logger, client, cloud, keeper,
//                                    manage::leasesOf(store), {.conf = conf, .keys = keys});
//   ctx.SpawnPrefix(actor::Props::FromProducer(producer).WithReceiverMiddleware(manage::Logged(logger)),
//                   "lease-0");
//
// The connecting state plugs in through StateOptions::connecting; until it
// is given, the actor holds requests once it has a lease, and an interrupt
// terminates that worker.
//
// Its state is touched only inside Receive, one message at a time; the
// discovery and obtain tasks report back by messages tagged with the task,
// and a state takes only its own task's.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "actor/actor.h"
#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/config/settings.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/lease/manage/cached_lease.h"
#include "agent/pkg/lease/manage/logged.h"
#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/tunnel/keypair.h"
#include "base/chan.h"

namespace agent::lease::manage {

inline constexpr base::Duration kObtainTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kMaxCachedLeaseAge = std::chrono::hours(2);
inline constexpr base::Duration kRestartDelay = std::chrono::seconds(10);
// Used when the options give no discovery time-out.
inline constexpr base::Duration kDefaultDiscoveryTimeout = std::chrono::hours(1);
// Excluded zones, and obtain and connection failures counted since a worker
// last became active.
inline constexpr int kRetryLimit = 7;
// The wait before an obtain that follows counted failures: doubling from
// the first, capped, so that a service answering "no worker" for a moment
// is not used up by attempts in a burst.
inline constexpr base::Duration kRetryBackOff = std::chrono::milliseconds(100);
inline constexpr base::Duration kMaxRetryBackOff = std::chrono::seconds(2);
// The wait before asking again for a worker whose connection keeps ending
// or cannot be made: doubling from the second round, capped so that a call
// that waits for it is still answered within its bound.
inline constexpr base::Duration kRoundBackOff = std::chrono::seconds(1);
inline constexpr base::Duration kMaxRoundBackOff = std::chrono::seconds(5);

class LeaseActor;

inline base::Chan<base::Unit> closedChan() {
  auto c = base::MakeChan<base::Unit>();
  c.Close().Ignore();
  return c;
}

// Makes the receive function of the state that connects to an obtained
// worker. Called inside the actor once the lease is saved and its
// exterminator spawned, and before the held messages are replayed to it;
// the actor then enters it under the title "obtained".
using ConnectingState = std::function<actor::ReceiveFunc(LeaseActor& self, actor::Context& ctx,
                                                         const discovery::Datacenter& zone,
                                                         const lease::Lease& lease, bool diagnosis)>;

struct StateOptions {
  config::AgentGlobalOptions conf;
  tunnel::KeyPair keys;
  // Empty: LeaseActor::connecting.
  ConnectingState connecting;
  // From the first request a broken actor refuses to its restart.
  base::Duration restartDelay = kRestartDelay;
  // How long one obtain (the lease client's attempts together) may take.
  base::Duration obtainTimeout = kObtainTimeout;
};

class LeaseActor : public actor::Actor, public loggedBehavior, public canStash {
 public:
  LeaseActor(CurrentContext ctx, logs::Slog logger, logs::Slog transitions, std::shared_ptr<lease::Client> client,
             std::shared_ptr<discovery::Cloud> cloud, std::shared_ptr<broker::EngineKeeper> keeper, cachedLease cache,
             StateOptions opts);

  void Receive(actor::Context& ac) override;
  // At a stop as before a restart: ends a discovery or obtain under way,
  // the active worker's engine and the connection; on a restart the fresh
  // instance takes the held requests.
  void Ending(actor::Context& ac, bool restart) override;

  // Each switches to its state under the title.
  void toIdle(actor::Context& ac, std::string previousLeaseID, discovery::Datacenter zone, std::string title);
  // Idle after the worker's connection was lost: any call, reads among
  // them, asks for that worker again instead of getting the idle answers.
  void toDisconnected(actor::Context& ac, std::string previousLeaseID, discovery::Datacenter zone,
                      std::string title);
  void toDiscovery(actor::Context& ac, bool diagnosis, std::string title);
  void toObtaining(actor::Context& ac, std::string previousLeaseID, bool diagnosis, discovery::Datacenter zone,
                   std::string title);
  void toFailed(actor::Context& ac, base::Error err, std::string title);

  // The built-in connecting state: keeps the lease, clears the excluded
  // zones, holds requests; an interrupt terminates the worker (through the
  // exterminator) and returns to idle without offering that lease again.
  actor::ReceiveFunc connecting(actor::Context& ac, const discovery::Datacenter& zone, const lease::Lease& lease,
                                bool diagnosis);

  // Stops the extender, hands an interrupt to the exterminator (or stops
  // it), then disconnects; dead: the connection is known to have ended.
  void deactivate(actor::Context& ac, bool interrupt, bool dead = false);
  void disconnect(bool dead = false);
  bool shouldObtainPreviousLease(const std::string& leaseID, const discovery::Datacenter& zone) const;
  // Hands a broker action to the keeper (queued: never waits).
  template <typename A>
  void submit(A action) const {
    if (keeper) keeper->Submit(std::move(action));
  }
  int index() const { return ctx.index; }

  CurrentContext ctx;
  actor::Ref extension;
  actor::Ref exterminator;
  cachedLease cache;
  std::shared_ptr<lease::Client> client;
  config::AgentGlobalOptions conf;
  std::shared_ptr<discovery::Cloud> cloud;
  tunnel::KeyPair keys;
  std::shared_ptr<broker::EngineKeeper> keeper;
  base::Time lastActivity{};
  // Ends the connection; dead: it is known to have ended already, so
  // nothing waits on it first (the file-sync sessions' pause).
  std::function<void(bool dead)> disconnectSSH = [](bool) {};
  // Closed once the last pause of the file-sync sessions has ended: the
  // next connection resumes them only after it.
  base::Chan<base::Unit> syncPaused = closedChan();
  // What the worker's period left when its connection was lost: the next
  // connection to the same lease goes on from it, held, extended and
  // released as if the connection had not been cut.
  struct carriedPeriod {
    std::string leaseID;  // "" none
    base::Duration idleTimeout{};
    bool extending = false;
    base::Time idleSince{};  // when its last activity ended
    // Whether the worker would have been released by now.
    bool releasedBy(base::Time now) const { return now >= idleSince + idleTimeout; }
  };
  carriedPeriod carried;
  // Whether the slot is idle because its worker's connection was lost
  // (toDisconnected) rather than released.
  bool lost = false;
  // Ends the discovery or obtain task under way (set by its state).
  base::CancelFunc cancelTask;
  // Stops the active worker's engine (set by the active state; a no-op
  // once that state is left).
  std::function<void()> releaseActive;
  std::set<std::string> ignored;
  int retries = 0;
  // Rounds in a row in which the slot's worker was lost soon after it was
  // reached, or could not be reached again.
  int lostRounds = 0;
  // The answer for calls while the slot's worker cannot be reached, and
  // until when a call gets it at once (it still starts the next attempt).
  base::http::HandlerPtr unreachableAnswer;
  base::Time unreachableUntil{};
  // The previous lease id the obtain under way named ("" none): a lease
  // that comes back with it is the slot's cached worker, not a fresh one.
  std::string askedPrevious;
  lease::Lease current;  // the lease being connected or used
  logs::Slog logger;     // `index` and component "lease-state"
  StateOptions opts;

 private:
  void idle(actor::Context& ac, const std::string& previousLeaseID, const discovery::Datacenter& zone,
            bool anyCall);
  // Each takes only the answers of its own task (attempt).
  void discovering(actor::Context& ac, bool diagnosis, const base::CancelFunc& cancel, uint64_t attempt);
  void obtaining(actor::Context& ac, bool diagnosis, const discovery::Datacenter& zone,
                 const base::CancelFunc& cancel, uint64_t attempt);
  void failed(actor::Context& ac, const base::Error& err, bool restarting, base::Time restartAt);
  // Terminates a lease that came for an obtain given up on (an instance
  // that has gone), unless it is the one the slot uses or will ask for.
  void letGoOfStray(const lease::Lease& stray);

  uint64_t obtainAttempt = 0;  // the obtain task the obtaining state waits for
};

// The producer of a slot's lease actor: a new LeaseActor at each start and
// restart (no held messages, no exclusions, no retries).
actor::Producer NewState(CurrentContext ctx, logs::Slog logger, std::shared_ptr<lease::Client> client,
                         std::shared_ptr<discovery::Cloud> cloud, std::shared_ptr<broker::EngineKeeper> keeper,
                         std::shared_ptr<leaseStore> store, StateOptions opts);

}  // namespace agent::lease::manage
