/*
 * Computes the next engine state from the current one and an action, and starts the keeper that
 * runs this function. Apply finds the concrete state type and hands over to FromCloud, FromLocal
 * or FromEmbedded; in the cloud, actions with a slot index go on to ApplySlot. The result is
 * either a newly built object or the very pointer passed in, so getting the same pointer back
 * means the action had no effect. Context and quota survive a runtime change, while slots and
 * latencies live in the cloud state only.
 */
#include "agent/pkg/broker/transitions.h"

#include "agent/pkg/broker/byte_count.h"

namespace agent::broker {

namespace {

// Id of the self-check that a picked zone or an obtained lease makes obsolete.
constexpr const char* kDiscoveryCheck = "discovery";

// Works on a copy, since the given state may already be shared with readers. It returns a new
// object even if the fields end up equal.
EngineStatePtr ApplySlot(const CloudState& state, int index, const keeper::Action& action, base::Clock& clock) {
  auto next = std::make_shared<CloudState>(state.Copy());
  // try_emplace keeps an existing entry, so a slot's earlier zone and lease stay until an action
  // overwrites them.
  ConnectionInfo& slot = next->Info.try_emplace(index, NewConnectionInfo(index)).first->second;

  if (auto* a = action.As<PickedServerAction>()) {
    slot.Active = true;
    slot.DC.ID = a->ID;
    slot.DC.Latency = a->Latency;
    // A configured override comes without a latency; recording its zero would put a false
    // measurement into the map.
    if (a->Latency > base::Duration::zero()) {
      next->Latencies.Latest[a->ID] = a->Latency;
      next->Latencies.Updated = clock.Now();
    }
    next->DiagnosisRun = next->DiagnosisRun.Excluding(kDiscoveryCheck, clock);
  } else if (auto* a = action.As<ObtainedLeaseAction>()) {
    slot.Active = true;
    slot.Lease.ID = a->LeaseID;
    slot.DC.Endpoint = a->Endpoint;
    slot.DC.ID = a->DatacenterID;
    slot.DC.IgnoredDCs = a->IgnoredDCs;
    next->DiagnosisRun = next->DiagnosisRun.Excluding(kDiscoveryCheck, clock);
  } else if (action.Is<PassivationAction>()) {
    // Only the flag is cleared; the last zone and lease stay readable in the entry.
    slot.Active = false;
  } else if (auto* a = action.As<ExtendedLeaseAction>()) {
    slot.Lease.ID = a->LeaseID;
  } else if (auto* a = action.As<ConnectionReportAction>()) {
    slot.Active = true;
    slot.DC.Latency = a->Latency;
    slot.DC.Read = ByteCountSI(a->Read);
    slot.DC.Write = ByteCountSI(a->Write);
    // The report names no zone, so the latency is filed under the one the slot got from its last
    // pick or lease.
    next->Latencies.Latest[slot.DC.ID] = a->Latency;
    next->Latencies.Updated = clock.Now();
    // A working connection proves the earlier self-check failures wrong.
    next->DiagnosisRun = diagnosis::Run{clock.Now(), {}};
  } else if (action.Is<ContainerCreatedAction>()) {
    next->UserCreatedContainer = true;
  }
  // DiscoveryRequestedAction and AllEndpointsFailedAction only make the entry.
  return next;
}

EngineStatePtr FromCloud(const EngineStatePtr& self, const CloudState& state, const keeper::Action& action,
                         base::Clock& clock) {
  if (auto* a = action.As<QuotaUpdateAction>()) {
    auto next = std::make_shared<CloudState>(state.Copy());
    next->Quota = a->Quota;
    return next;
  }
  if (auto* a = action.As<SelfDiagnosisFinishedAction>()) {
    auto next = std::make_shared<CloudState>(state.Copy());
    next->DiagnosisRun = a->Checks;
    return next;
  }
  if (auto* a = action.As<RuntimeChangedAction>()) {
    if (a->Type == kRuntimeLocal) return std::make_shared<LocalState>(state.Context(), state.Quota, a->Runtime);
    if (a->Type == kRuntimeEmbedded) return std::make_shared<EmbeddedState>(state.Context(), state.Quota);
    return self;  // "qxc" or an unknown type
  }
  // Must come before the IndexOf step, which would accept this action too. Self-check containers
  // and later user containers thus neither set the flag nor create a slot entry.
  if (auto* a = action.As<ContainerCreatedAction>()) {
    if (state.UserCreatedContainer || a->Diagnosis) return self;
  }
  if (auto index = IndexOf(action)) return ApplySlot(state, *index, action, clock);
  return self;
}

// Takes over only context and quota; slots, latencies and the self-check run start empty.
EngineStatePtr FreshCloud(const EngineState& from, base::Clock& clock) {
  auto next = NewCloudState(from.Context(), clock);
  next->Quota = from.Quota;
  return next;
}

EngineStatePtr FromLocal(const EngineStatePtr& self, const LocalState& state, const keeper::Action& action,
                         base::Clock& clock) {
  if (auto* a = action.As<QuotaUpdateAction>()) {
    return std::make_shared<LocalState>(state.Context(), a->Quota, state.Runtime);
  }
  // An unknown runtime type matches none of the branches and falls through to self.
  if (auto* a = action.As<RuntimeChangedAction>()) {
    if (a->Type == kRuntimeQXC) return FreshCloud(state, clock);
    if (a->Type == kRuntimeLocal) {
      // The same context at a new address must not keep the old address.
      if (a->Runtime.Name == state.Runtime.Name && a->Runtime.Host == state.Runtime.Host) return self;
      return std::make_shared<LocalState>(state.Context(), state.Quota, a->Runtime);
    }
    if (a->Type == kRuntimeEmbedded) return std::make_shared<EmbeddedState>(state.Context(), state.Quota);
  }
  return self;
}

EngineStatePtr FromEmbedded(const EngineStatePtr& self, const EmbeddedState& state,
                            const keeper::Action& action, base::Clock& clock) {
  if (auto* a = action.As<QuotaUpdateAction>()) return std::make_shared<EmbeddedState>(state.Context(), a->Quota);
  if (auto* a = action.As<RuntimeChangedAction>()) {
    if (a->Type == kRuntimeQXC) return FreshCloud(state, clock);
    if (a->Type == kRuntimeLocal) return std::make_shared<LocalState>(state.Context(), state.Quota, a->Runtime);
  }
  return self;  // "embedded" and the embedded runtime's own actions change nothing
}

EngineStatePtr Apply(const EngineStatePtr& state, const keeper::Action& action, base::Clock& clock) {
  if (!state) return nullptr;
  if (auto* c = dynamic_cast<const CloudState*>(state.get())) return FromCloud(state, *c, action, clock);
  if (auto* l = dynamic_cast<const LocalState*>(state.get())) return FromLocal(state, *l, action, clock);
  if (auto* e = dynamic_cast<const EmbeddedState*>(state.get())) return FromEmbedded(state, *e, action, clock);
  return state;
}

}  // namespace

EngineStatePtr transitions(const EngineStatePtr& state, const keeper::Action& action) {
  return Apply(state, action, base::RealClock());
}

// The returned function holds the clock by reference, so the clock must outlive it and any keeper
// using it.
keeper::Transition<EngineState> Transitions(base::Clock& clock) {
  return [&clock](const EngineStatePtr& state, const keeper::Action& action) {
    return Apply(state, action, clock);
  };
}

std::shared_ptr<EngineKeeper> StartKeeper(const base::Context& ctx, base::Clock& clock) {
  auto k = keeper::NewKeeper<EngineState>(Transitions(clock));
  EngineStatePtr initial = NewCloudState(ctx, clock);
  // The task holds its own shared pointer, so the keeper stays alive until Run returns, even if
  // the caller drops k.
  base::Go([k, initial] { k->Run(initial); }, "engine-state-keeper");
  return k;
}

}  // namespace agent::broker
