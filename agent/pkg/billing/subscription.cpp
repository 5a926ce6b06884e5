/*
 * Keeps the quota in the engine state current. The subscription filters actions and copies the
 * held quota on the keeper's call, then a separate task fetches the new one and submits it if it
 * differs. That submission comes back as an action which Triggers rejects, so the cycle ends.
 */
#include "agent/pkg/billing/billing.h"
#include "base/task.h"

namespace agent::billing {

namespace detail {

bool Triggers(const keeper::Action& action) {
  return action.Is<keeper::Init>() || action.Is<broker::ObtainedLeaseAction>() ||
         action.Is<broker::ExtendedLeaseAction>() || action.Is<broker::RuntimeChangedAction>();
}

void CheckQuota(const base::Context& ctx, const logs::Slog& logger, QuotaClient& client,
                broker::EngineKeeper& keeper, const broker::Quota& held) {
  // Stays in force when the request fails, so an error lifts a held quota: {true, 1h} becomes
  // {false, 0s}.
  Quota q = kNotEnforced;
  auto got = client.GetQuota(ctx);
  if (got) {
    q = *got;
  } else if (base::Is(got.error(), base::ErrCanceled())) {
    logger.Debug("Quota check cancelled", "err", got.error());
    // A cancelled check has learned nothing about the quota, so the held one stands.
    return;
  } else {
    logger.Warn("Failed to get quota", "err", got.error());
  }
  broker::Quota next{.IsEnabled = q.IsEnabled(), .TimeRemaining = q.TimeRemaining()};
  if (next == held) return;
  keeper.Submit(broker::QuotaUpdateAction{next});
}

}  // namespace detail

keeper::Subscription<broker::EngineState> NewSubscription(const base::Context& ctx, logs::Slog logger,
                                                          QuotaClientPtr client,
                                                          std::shared_ptr<broker::EngineKeeper> keeper) {
  return [ctx, logger = std::move(logger), client = std::move(client), keeper = std::move(keeper)](
             const keeper::Action& action, const broker::EngineStatePtr&, const broker::EngineStatePtr& next) {
    if (!action || !detail::Triggers(action)) return;
    // Every engine state carries the shared quota; no state holds none.
    broker::Quota held;
    // Copied now, so the task compares with the state of this action even if the keeper has moved
    // on.
    if (next) held = next->Quota;
    // The network call runs on a task of its own so the dispatcher never
    // waits for it.
    base::Go([ctx, logger, client, keeper, held] { detail::CheckQuota(ctx, logger, *client, *keeper, held); },
             "quota-check");
  };
}

}  // namespace agent::billing
