// The broker's actions: what zone discovery, the lease actors and client,
// the worker connection, the container-create middleware, the runtime
// switch, billing and the shell submit to the engine-state keeper.
// Thread-safety: plain values, never changed once submitted; any task may read them.
//
//   keeper->Submit(broker::PickedServerAction{.Idx = 0, .ID = "eu-1", .Latency = 40ms});
//   if (auto idx = broker::IndexOf(action)) ...   // a slot action
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/broker/states.h"
#include "agent/pkg/diagnosis/diagnosis.h"
#include "agent/pkg/keeper/action.h"
#include "base/clock.h"
#include "base/errors.h"

namespace agent::broker {

// Slot actions (bound to one connection slot, Index() = Idx).

// Zone discovery starts to pick a zone for the slot.
struct DiscoveryRequestedAction {
  int Idx = 0;
  int Index() const { return Idx; }
};

// A zone was picked (for a configured override: id "override", no latency).
struct PickedServerAction {
  int Idx = 0;
  std::string ID;  // zone id
  base::Duration Latency{};
  std::string Server;  // host of the zone's address
  int Index() const { return Idx; }
};

struct ObtainedLeaseAction {
  int Idx = 0;
  std::string DatacenterID;
  std::string Endpoint;
  std::string LeaseID;
  std::vector<std::string> IgnoredDCs;
  base::Duration AcquisitionDuration{};
  int Index() const { return Idx; }
};

// The lease actor's limit of zones or attempts was reached.
struct AllEndpointsFailedAction {
  int Idx = 0;
  std::vector<std::string> IgnoredDCs;
  base::Duration FailureDuration{};
  int Index() const { return Idx; }
};

// The slot stops using its worker.
struct PassivationAction {
  int Idx = 0;
  std::string PreviousLeaseID;
  int Index() const { return Idx; }
};

// After each lease extension request.
struct ExtendedLeaseAction {
  int Idx = 0;
  std::string LeaseID;
  base::Time Started{};  // when the extension exchange began
  int Index() const { return Idx; }
};

// Every 10 seconds per worker connection, with the running totals.
struct ConnectionReportAction {
  int Idx = 0;
  base::Duration Latency{};
  int64_t Read = 0;
  int64_t Write = 0;
  int Index() const { return Idx; }
};

struct ContainerCreatedAction {
  int Idx = 0;
  std::string Name;
  std::string Image;
  bool Diagnosis = false;  // created by the self-check
  int Index() const { return Idx; }
};

// Other actions.

// The lease service denied a lease or its extension.
struct AccessDeniedAction {
  std::string ShortReason;
  std::string Reason;
};

struct RuntimeChangedAction {
  RuntimeType Type;
  LocalRuntime Runtime;
};

struct QuotaUpdateAction {
  broker::Quota Quota;
};

struct SelfDiagnosisFinishedAction {
  diagnosis::Run Checks;
};

struct EmbeddedRuntimeStartingAction {};
struct EmbeddedRuntimeStartedAction {};
struct EmbeddedRuntimeStoppedAction {};
struct EmbeddedRuntimeFailedAction {
  base::Error Err;
};
// Submitted to the shell's UI keeper only, never to the engine-state keeper.
struct ResetEmbeddedRuntimeAction {};

// The slot of a slot action (one of the eight above), or none.
std::optional<int> IndexOf(const keeper::Action& action);

}  // namespace agent::broker
