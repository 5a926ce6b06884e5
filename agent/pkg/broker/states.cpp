/*
 * Builds fresh cloud states and slot entries, and looks for an active slot.
 */
#include "agent/pkg/broker/states.h"

namespace agent::broker {

bool CloudState::IsActive() const {
  for (const auto& [index, info] : Info) {
    if (info.Active) return true;
  }
  return false;
}

std::shared_ptr<CloudState> NewCloudState(const base::Context& ctx, base::Clock& clock) {
  auto s = std::make_shared<CloudState>(ctx);
  // Read once, so that both stamps below are the same instant.
  base::Time now = clock.Now();
  s->DiagnosisRun.StartedAt = now;
  s->Latencies.Updated = now;
  return s;
}

ConnectionInfo NewConnectionInfo(int index) {
  ConnectionInfo c;
  c.Index = index;
  return c;
}

}  // namespace agent::broker
