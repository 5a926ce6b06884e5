// The telemetry reporter: tells the cloud service's telemetry endpoint how
// well the zones serve the user (latencies, lease acquisitions, failures
// to obtain a worker) and each runtime switch, one small JSON report per
// request, never retried. The subscription decides which report an
// engine-state action stands for and sends it on a task of its own.
//
//   auto reporter = telemetry::NewTelemetryReporter(iid, endpoint, sub, org, logger,
//                                                   {transport::WithAuth(tokens)});
//   keeper->Subscribe(telemetry::Subscription(reporter, base::RealClock().Now()));
//
// A reporter is read-only after construction: any number of tasks may use
// it at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/transport/transport.h"
#include "base/clock.h"
#include "base/context.h"

namespace agent::telemetry {

using ReportKind = std::string;
inline const ReportKind kDiscoveryLatency = "discovery-latency";
inline const ReportKind kCachedLatency = "cached-latency";
inline const ReportKind kContinuousLatency = "continuous-latency";
inline const ReportKind kAllEndpointsFailed = "all-endpoints-failed";
inline const ReportKind kRuntimeSwitched = "runtime-switched";

// Zone id -> latency.
using DatacenterLatencies = std::map<std::string, base::Duration>;

class RemoteReporter {
 public:
  virtual ~RemoteReporter() = default;
  // One "runtime-switched" report; failures are logged.
  virtual void ReportRuntimeSwitched(const base::Context& ctx, const std::string& type, const std::string& name) = 0;
  // One latency report of kind, carrying the arguments that kind takes;
  // failures are logged. "runtime-switched" sends nothing here; a kind
  // outside the five ends the process.
  virtual void SendReport(const base::Context& ctx, const ReportKind& kind, const DatacenterLatencies& latencies,
                          const std::string& selected, const std::vector<std::string>& ignored,
                          const std::string& lease_id, base::Duration acquisition) = 0;
};

using RemoteReporterPtr = std::shared_ptr<RemoteReporter>;

// A reporter posting to endpoint through a cloud HTTP client with a 10 s
// time-out, the installation-id header and then the extra options.
RemoteReporterPtr NewTelemetryReporter(const std::string& installation_id, const std::string& endpoint,
                                       const std::string& user_id, const std::string& org_id, logs::Slog logger,
                                       std::vector<transport::Option> extra = {});

// The engine-state subscription that sends the reports; last_report is the
// time of the last latency report (continuous-latency reports come at most
// once per 60 s after it). clock gives "now".
keeper::Subscription<broker::EngineState> Subscription(RemoteReporterPtr reporter, base::Time last_report,
                                                       base::Clock& clock = base::RealClock());

// The ISO 8601 form of a duration: "PT1.5S", "PT0.02025S", "PT2S".
std::string FormatISODuration(base::Duration d);

}  // namespace agent::telemetry
