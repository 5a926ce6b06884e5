/*
 * Holds one random UUID behind a shared mutex: readers get a copy, and refresh swaps in a new one.
 * The subscription callback compares the engine states before and after a change, and calls
 * refresh only when an active cloud state gives way to an inactive one.
 */
#include "agent/pkg/lease/sessionid.h"

#include <mutex>

#include "base/crypto.h"

namespace agent::lease {

namespace {

bool ActiveCloud(const broker::EngineStatePtr& s) {
  auto* cloud = dynamic_cast<const broker::CloudState*>(s.get());
  return cloud && cloud->IsActive();
}

}  // namespace

SessionIDHolder::SessionIDHolder() : agentSessionID(base::NewUUIDv4()) {}

std::string SessionIDHolder::Get() const {
  std::shared_lock lk(mu_);
  return agentSessionID;
}

void SessionIDHolder::refresh() {
  std::string id = base::NewUUIDv4();
  std::unique_lock lk(mu_);
  agentSessionID = std::move(id);
}

keeper::Subscription<broker::EngineState> SessionIDHolder::Subscription(logs::Slog logger) {
  // The keeper may outlive the holder's other users; the subscription keeps
  // what it renews.
  return [self = shared_from_this(), logger](const keeper::Action&, const broker::EngineStatePtr& prev,
                        const broker::EngineStatePtr& next) {
    // A change to a null or non-cloud state keeps the id, even when the state before it was
    // active.
    if (!dynamic_cast<const broker::CloudState*>(next.get())) return;
    bool was = ActiveCloud(prev);
    bool is = ActiveCloud(next);
    if (was && !is) {
      // Logged before refresh, so the record carries the id of the session that ended. Get has
      // released the shared lock by the time refresh takes the exclusive one.
      logger.Info("End of session", "client_session_id", self->Get());
      self->refresh();
    } else if (!was && is) {
      logger.Info("Start of session", "client_session_id", self->Get());
    }
  };
}

std::shared_ptr<SessionIDHolder> NewSessionIDHolder() { return std::make_shared<SessionIDHolder>(); }

}  // namespace agent::lease
