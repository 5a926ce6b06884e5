/*
 * Starts and stops background work for each leased engine in response to keeper actions. Both
 * subscriptions follow the same path: an engine's start opens a child context in a perLease table
 * and launches a task under it, and the matching stop cancels that context. One task monitors
 * system usage over the tunnel's SSH client, the other listens to engine events. Each subscription
 * has its own table, so a stop in one does not touch the other's work.
 */
#include "agent/pkg/usage/subscriptions.h"

#include <map>
#include <mutex>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/manage/actions.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/usage/usage.h"
#include "agent/pkg/velkor/events/listener.h"
#include "base/task.h"

namespace agent::usage {

namespace {

// The work per lease id, with the starts not yet paired with a stop.
class perLease {
 public:
  // Replaces the lease's work by a new child of ctx, given back.
  base::Context start(const base::Context& ctx, const std::string& id) {
    auto [child, cancel] = base::WithCancel(ctx);
    std::lock_guard<std::mutex> lk(mu_);
    entry& e = table_[id];
    // A second start for the same lease cancels the earlier task, so at most one context per lease
    // is left uncancelled.
    if (e.cancel) e.cancel();
    e.cancel = cancel;
    // Counting starts keeps a late stop from ending newer work: start, start, stop leaves open at
    // 1 and the second task running; the next stop brings it to 0 and cancels.
    ++e.open;
    return child;
  }
  // Ends the lease's work once every start has had its stop.
  void stop(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = table_.find(id);
    // A stop without a recorded start is ignored, as happens for engines that the usage
    // subscription skipped.
    if (it == table_.end() || it->second.open == 0) return;
    if (--it->second.open > 0) return;
    it->second.cancel();
    table_.erase(it);
  }

 private:
  struct entry {
    base::CancelFunc cancel;
    int open = 0;
  };
  std::mutex mu_;  // guards table_
  std::map<std::string, entry> table_;
};

}  // namespace

keeper::Subscription<broker::EngineState> SystemUsageSubscription(const base::Context& ctx, logs::Slog logger,
                                                                  std::shared_ptr<lease::Client> client,
                                                                  base::Duration interval) {
  auto work = std::make_shared<perLease>();
  return [ctx, logger, client, work, interval](const keeper::Action& a, const broker::EngineStatePtr&,
                                     const broker::EngineStatePtr&) {
    if (!a) return;
    if (auto* s = a.As<lease::manage::EngineStartedAction>()) {
      // The cast gives null for a dialer that is not a Tunnel, such as LocalVelkorDialer, which
      // has no SSH client to measure through.
      auto t = std::dynamic_pointer_cast<tunnel::Tunnel>(s->Dialer);
      if (!t) {
        logger.Debug("The engine isn't tunneled (likely local), skipping the usage reporting");
        return;
      }
      auto ssh = t->SSHClient();
      if (!ssh) {
        logger.Warn("Failed to get an SSH client to track the usage", "err", ssh.error());
        return;
      }
      base::Context child = work->start(ctx, s->LeaseID);
      // Monitor runs in its own task so that the keeper's call can return; the child context is
      // what ends it.
      base::Go([child, ssh = *ssh, reporter = NewUsageReporter(s->LeaseID, logger, client), interval] {
        Monitor(child, ssh, reporter, interval);
      }, "usage-monitor");
      return;
    }
    if (auto* s = a.As<lease::manage::EngineStoppingAction>()) work->stop(s->LeaseID);
  };
}

keeper::Subscription<broker::EngineState> VelkorEventsSubscription(const base::Context& ctx, logs::Slog logger,
                                                                   std::shared_ptr<lease::Client> client) {
  auto work = std::make_shared<perLease>();
  auto runtime = std::make_shared<std::string>(broker::kRuntimeQXC);  // touched under the keeper's calls only
  auto mu = std::make_shared<std::mutex>();                            // guards *runtime
  return [ctx, logger, client, work, runtime, mu](const keeper::Action& a, const broker::EngineStatePtr&,
                                                  const broker::EngineStatePtr&) {
    if (!a) return;
    if (auto* r = a.As<broker::RuntimeChangedAction>()) {
      // Remembers the label for engines started later. A listener already running keeps the label
      // it was given at its start.
      std::lock_guard<std::mutex> lk(*mu);
      if (r->Type == broker::kRuntimeQXC) *runtime = "qxc";
      else if (r->Type == broker::kRuntimeLocal) *runtime = r->Runtime.Name;
      else if (r->Type == broker::kRuntimeEmbedded) *runtime = "embedded";
      else *runtime = "unknown";
      return;
    }
    if (auto* s = a.As<lease::manage::EngineStartedAction>()) {
      std::string label;
      {
        std::lock_guard<std::mutex> lk(*mu);
        // Copied under the lock, so the task below uses its own string and never touches *runtime.
        label = *runtime;
      }
      base::Context child = work->start(ctx, s->LeaseID);
      auto dialer = s->Dialer;
      base::Go([child, dialer, id = s->LeaseID, label, logger, client] {
        base::Error err = velkor::events::ListenToVelkorEvents(
            child, logger, [dialer](const base::Context& c) { return dialer->DialVelkor(c); }, id,
            [client](const base::Context& c, const velkor::events::VelkorEvents& e) {
              // Without a client the events are dropped and reported as handled, so listening goes
              // on.
              return client ? client->SubmitVelkorEvents(c, e) : base::Error();
            },
            label);
        // An error after the child context has ended is the expected result of a stop or a
        // replacement, so only other failures are logged.
        if (err && !child.Err()) logger.Warn("Failed to listen to velkor events", "worker_id", id, "err", err);
      }, "velkor-events");
      return;
    }
    if (auto* s = a.As<lease::manage::EngineStoppingAction>()) work->stop(s->LeaseID);
  };
}

}  // namespace agent::usage
