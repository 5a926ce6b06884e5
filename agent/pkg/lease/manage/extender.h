// The lease extender "extend": a child of an active cloud lease actor. It
// tracks what keeps the worker busy (engine calls through the lease's
// handler, connections on forwarded ports), tells its parent when the
// worker becomes busy (BlockIdle) and when nothing goes on any more
// (AllowIdle) while the parent's idle timer is not running, answers the
// timer with what is left to wait (untilIdle), starts the lease client's extension loop once, at the first
// request that is neither internal nor a self-diagnosis, and hands that loop
// the activities since its previous extension.
//
//   ctx.SpawnPrefix(actor::Props::FromProducer(extender(slotCtx, client, lease, slot, logger)), "extend");
//   ctx.Send(extension, HttpActivityStarted{...});   // from the request's handler
//
// Engine calls are tracked by the request handlers themselves, on their
// own tasks (httpStarted, httpFinished), so a call costs no turn of the
// extender; port activity comes as messages. The receive, the handlers'
// calls and the activity report on the extension loop's task all take the
// extender's mutex, and BlockIdle / AllowIdle are told under it, so the
// parent sees them in the order of the changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "actor/actor.h"
#include "agent/pkg/lease/activity.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/logger.h"
#include "base/chan.h"
#include "base/context.h"

namespace agent::lease::manage {

// A report carries at most this many finished activities, the latest ones.
inline constexpr size_t kReportedFinishedActivities = 10;

class extenderState : public std::enable_shared_from_this<extenderState> {
 public:
  // period tags every BlockIdle and AllowIdle told.
  extenderState(const base::Context& slotCtx, std::shared_ptr<lease::Client> client, lease::Lease lease, int index,
                logs::Slog logger, uint64_t period = 0);
  // Ends the extension loop.
  ~extenderState();

  // Handles one message; tell gets the BlockIdle or AllowIdle for the parent.
  void handle(const actor::Message& m, const std::function<void(actor::Message)>& tell);
  // The parent's idle timer fired: how much longer the worker must stay
  // (zero: release it now). While something goes on that is a whole
  // timeout; once all has ended, what is left of timeout since the end.
  base::Duration untilIdle(base::Duration timeout);
  // A call was handed its handler: until it starts, it counts as an end
  // now, so that a timer firing in between does not release the worker.
  void touched();
  // The parent dropped its timer without asking (a BlockIdle of its own):
  // the next end tells AllowIdle again.
  void timerDropped();
  // An engine call's start and end, from its handler's task. An internal
  // call keeps no worker but is counted as under way until it ends, so
  // that the release lets it finish. A call that starts once untilIdle has
  // released the worker is not taken (false): it must be served another
  // way, and must not be ended with httpFinished.
  [[nodiscard]] bool httpStarted(const HttpActivityStarted& s, const std::function<void(actor::Message)>& tell);
  void httpFinished(const std::string& id, const std::function<void(actor::Message)>& tell);
  // Closed once no call taken by httpStarted is under way (at once when
  // none is). For the release: the calls it found under way finish before
  // the connection goes.
  base::Chan<base::Unit> callsEnded();
  // Starts the extension loop, as the first ordinary call does.
  void extend();
  // When the last activity ended (now while one goes on): what a period
  // cut off leaves to the next connection to the same worker.
  base::Time lastEnd() const;
  // The worker's timer runs from since, as if the activities had ended
  // then: the parent sets its timer itself (no AllowIdle is told).
  void armedSince(base::Time since);
  // The finished activities since the previous report (the latest ten,
  // oldest first), then the ongoing ones; forgets the finished ones.
  lease::Activities report();
  // Whether the extension loop was started.
  bool extending() const;

 private:
  bool idle() const { return http_.empty() && ports_.empty(); }
  void startExtension();
  // Lock held.
  void onHttpStarted(const HttpActivityStarted& s, const std::function<void(actor::Message)>& tell);
  void onHttpFinished(const std::string& id, const std::function<void(actor::Message)>& tell);
  void addFinished(lease::Activity a);
  void becameIdle(const std::function<void(actor::Message)>& tell);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<lease::Client> client_;
  lease::Lease lease_;
  int index_;
  logs::Slog logger_;
  uint64_t period_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, HttpActivityStarted> http_;
  std::set<std::string> internal_;  // internal calls under way
  bool released_ = false;           // untilIdle let the worker go
  std::vector<base::Chan<base::Unit>> ended_;  // callsEnded's, closed when none is under way
  std::map<int64_t, PortActivityStarted> ports_;
  std::vector<lease::Activity> finished_;
  bool started_ = false;
  // AllowIdle was told and the parent's timer has not found the worker
  // idle since: later ends tell nothing, the timer asks untilIdle. So back
  // to back calls cost the parent no turn each.
  bool armed_ = false;
  base::Time idleSince_{};  // when the last activity ended
};

// The extender's actor: its receive is extenderState::handle.
class extenderActor : public actor::Actor {
 public:
  explicit extenderActor(std::shared_ptr<extenderState> s) : state(std::move(s)) {}
  void Receive(actor::Context& ctx) override;
  std::shared_ptr<extenderState> state;
};

// The producer of the extender: a fresh state at each start, its context a
// cancellable child of the slot's context.
actor::Producer extender(const base::Context& slotCtx, std::shared_ptr<lease::Client> client, lease::Lease lease,
                         int index, logs::Slog logger);
// The producer of an extender over a state its parent also holds (for the
// request handlers' calls); a restart keeps the state.
actor::Producer extender(std::shared_ptr<extenderState> state);

}  // namespace agent::lease::manage
