/*
 * Turns engine-state actions into telemetry reports. The callback picks the report kind from the
 * action and the state that follows it, copies what the report needs, and leaves the sending to a
 * new task, so the dispatcher does not wait for the network. A runtime change is reported whatever
 * the state, the other actions only when the new state is a cloud state. Between calls it keeps
 * just the time of the last latency report, which spaces the continuous ones.
 */
#include "agent/pkg/telemetry/telemetry.h"
#include "base/task.h"

namespace agent::telemetry {

namespace {

constexpr base::Duration kContinuousEvery = std::chrono::seconds(60);

base::Duration Abs(base::Duration d) { return d < base::Duration(0) ? -d : d; }

}  // namespace

keeper::Subscription<broker::EngineState> Subscription(RemoteReporterPtr reporter, base::Time last_report,
                                                       base::Clock& clock) {
  // Called only on the keeper's dispatcher task: the time needs no lock.
  auto last = std::make_shared<base::Time>(last_report);
  // Kept as a pointer and read on later calls, so the clock must outlive the subscription.
  base::Clock* clk = &clock;
  return [reporter, last, clk](const keeper::Action& action, const broker::EngineStatePtr&,
                               const broker::EngineStatePtr& next) {
    if (!action) return;
    if (auto* a = action.As<broker::RuntimeChangedAction>()) {
      base::Context ctx = next ? next->Context() : base::Background();
      base::Go([reporter, ctx, type = a->Type, name = a->Runtime.Name] { reporter->ReportRuntimeSwitched(ctx, type, name); },
               "telemetry-runtime");
      return;
    }
    // A null next also ends here, because dynamic_cast of a null pointer gives null.
    auto* cloud = dynamic_cast<const broker::CloudState*>(next.get());
    if (!cloud) return;
    base::Context ctx = cloud->Context();
    DatacenterLatencies latest = cloud->Latencies.Latest;
    auto slot = [cloud](int idx) {
      auto it = cloud->Info.find(idx);
      return it == cloud->Info.end() ? broker::NewConnectionInfo(idx) : it->second;
    };

    if (auto* a = action.As<broker::ConnectionReportAction>()) {
      // The distance counts in both directions, and exactly 60 s is still too close. With the last
      // report at t0, an update at t0+30s or t0-50s is dropped and one at t0+61s goes out.
      if (Abs(cloud->Latencies.Updated - *last) <= kContinuousEvery) return;
      *last = clk->Now();
      broker::ConnectionInfo info = slot(a->Idx);
      base::Go(
          [reporter, ctx, latest, info] {
            reporter->SendReport(ctx, kContinuousLatency, latest, info.DC.ID, info.DC.IgnoredDCs, info.Lease.ID,
                                 base::Duration(0));
          },
          "telemetry-report");
    } else if (auto* a = action.As<broker::ObtainedLeaseAction>()) {
      *last = clk->Now();
      // The line above restarts the 60 s spacing, so a lease report also holds back the next
      // continuous one.
      broker::ConnectionInfo info = slot(a->Idx);
      broker::ObtainedLeaseAction got = *a;
      // A positive latency in the slot makes this a discovery report with the action's own zone
      // and ignored list. Otherwise it is a cached one, with the slot's zone and no ignored list.
      if (info.DC.Latency > base::Duration(0)) {
        base::Go(
            [reporter, ctx, latest, got] {
              reporter->SendReport(ctx, kDiscoveryLatency, latest, got.DatacenterID, got.IgnoredDCs, got.LeaseID,
                                   got.AcquisitionDuration);
            },
            "telemetry-report");
      } else {
        base::Go(
            [reporter, ctx, latest, got, zone = info.DC.ID] {
              reporter->SendReport(ctx, kCachedLatency, latest, zone, {}, got.LeaseID, got.AcquisitionDuration);
            },
            "telemetry-report");
      }
    } else if (auto* a = action.As<broker::AllEndpointsFailedAction>()) {
      // Copied because the task may run after this call has returned, when the action may be gone.
      // The time of the last report stays as it was.
      broker::AllEndpointsFailedAction failed = *a;
      base::Go(
          [reporter, ctx, latest, failed] {
            reporter->SendReport(ctx, kAllEndpointsFailed, latest, "", failed.IgnoredDCs, "", failed.FailureDuration);
          },
          "telemetry-report");
    }
  };
}

}  // namespace agent::telemetry
