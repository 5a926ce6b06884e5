/*
 * Writes engine actions to the log, at a level and with fields chosen by the action's type. The
 * subscription is called with each action and hands it to LogAction, which writes at most one line
 * and passes over types it has no branch for. It reads the action alone, not the states.
 */
#include "agent/pkg/broker/action_logger.h"

#include <ctime>

#include "agent/pkg/broker/byte_count.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace agent::broker {

namespace {

// The local zone's offset at t, for times shown as the user's clock shows them.
std::chrono::minutes LocalOffset(base::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes, or +05:30.
  return std::chrono::minutes(tm.tm_gmtoff / 60);
}

// Rounds to a multiple of m, halves away from zero.
base::Duration Round(base::Duration d, base::Duration m) {
  // The remainder takes the sign of d, hence the negative branch. With m = 100ms, 249ms gives
  // 200ms, 250ms gives 300ms and -250ms gives -300ms. m must be positive.
  auto r = d % m;
  if (d < base::Duration::zero()) {
    r = -r;
    if (r + r < m) return d + r;
    return d - m + r;
  }
  if (r + r < m) return d - r;
  return d + m - r;
}

void LogAction(const logs::Slog& base_logger, const keeper::Action& action, base::Clock& clock) {
  logs::Slog log = base_logger;
  // Only actions that have an index get the field.
  if (auto index = IndexOf(action)) log = log.With("index", *index);

  if (auto* a = action.As<AllEndpointsFailedAction>()) {
    log.Warn("All requested endpoints failed", "endpoints", a->IgnoredDCs);
  } else if (auto* a = action.As<PickedServerAction>()) {
    log.Info("Server picked", "id", a->ID, "server", a->Server, "responded", a->Latency);
  } else if (auto* a = action.As<ExtendedLeaseAction>()) {
    // Checked first because the arguments are formatted before Info is called; a disabled level
    // then costs no formatting.
    if (!log.Enabled(logs::Level::Info)) return;
    log.Info("Extension of the worker lease finished", "worker_id", a->LeaseID, "triggered_at",
             base::FormatRFC3339(a->Started, LocalOffset(a->Started)), "since",
             Round(clock.Now() - a->Started, std::chrono::milliseconds(100)));
  } else if (auto* a = action.As<QuotaUpdateAction>()) {
    if (!log.Enabled(logs::Level::Debug)) return;
    log.Debug("Quota updated", "enabled", a->Quota.IsEnabled, "time_remaining",
              base::FormatDuration(a->Quota.TimeRemaining));
  } else if (auto* a = action.As<ObtainedLeaseAction>()) {
    log.Info("Obtained a worker", "worker_id", a->LeaseID, "endpoint", a->Endpoint, "datacenter_id",
             a->DatacenterID);
  } else if (auto* a = action.As<PassivationAction>()) {
    log.Info("Passivating", "worker_id", a->PreviousLeaseID);
  } else if (action.Is<DiscoveryRequestedAction>()) {
    log.Debug("Discovery requested");
  } else if (auto* a = action.As<AccessDeniedAction>()) {
    log.Error("Access denied", "reason", a->ShortReason);
  } else if (auto* a = action.As<ConnectionReportAction>()) {
    if (!log.Enabled(logs::Level::Debug)) return;
    log.Debug("Connection report", "latency", a->Latency, "read", ByteCountSI(a->Read), "wrote",
              ByteCountSI(a->Write));
  }
}

}  // namespace

// The logger is owned by the subscription, but clock is held by reference and must outlive it.
keeper::Subscription<EngineState> ActionLoggerSubscription(logs::Slog logger, base::Clock& clock) {
  return [logger = std::move(logger), &clock](const keeper::Action& action, const EngineStatePtr&,
                                              const EngineStatePtr&) {
    // The keeper may call without an action, which leaves nothing to log.
    if (action) LogAction(logger, action, clock);
  };
}

}  // namespace agent::broker
