/*
 * Answers simple queries on a State value without changing it; a slot index outside the list or an
 * absent entry gives an empty lease.
 */
#include "agent/pkg/state/state.h"

namespace agent::state {

State DefaultState() {
  State s;
  s.AutostartEnabled = true;
  return s;
}

Lease State::Lease(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= Leases.size() || !Leases[index]) return state::Lease{};
  return *Leases[index];
}

std::pair<Runtime, bool> State::SelectedRuntime() const { return {Runtime, !Runtime.Type.empty()}; }

}  // namespace agent::state
