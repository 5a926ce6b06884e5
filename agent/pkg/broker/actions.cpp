/*
 * Finds the slot of an action by trying a fixed list of action types in turn.
 */
#include "agent/pkg/broker/actions.h"

namespace agent::broker {

namespace {

template <typename A>
bool Take(const keeper::Action& action, std::optional<int>* out) {
  if (auto* a = action.As<A>()) {
    *out = a->Index();
    return true;
  }
  return false;
}

template <typename... A>
std::optional<int> FirstIndex(const keeper::Action& action) {
  // Stays empty unless a Take matches; the fold stops at the first match.
  std::optional<int> out;
  (Take<A>(action, &out) || ...);
  return out;
}

}  // namespace

// A slot action left out of this list would not reach ApplySlot.
std::optional<int> IndexOf(const keeper::Action& action) {
  return FirstIndex<DiscoveryRequestedAction, PickedServerAction, ObtainedLeaseAction,
                    AllEndpointsFailedAction, PassivationAction, ExtendedLeaseAction,
                    ConnectionReportAction, ContainerCreatedAction>(action);
}

}  // namespace agent::broker
