/*
 * Sends telemetry reports as JSON, one POST per report, to a single endpoint. Both public methods
 * build a report, let fill stamp it with the kind and the process, user and organization ids, and
 * hand it to sendReport. That returns a status and an error, which the callers only log: nothing
 * is retried or passed back to whoever asked for the report. The ids and the endpoint are set at
 * construction and stay the same for the reporter's life.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "agent/pkg/reporting/process_id.h"
#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/telemetry/reports.h"
#include "agent/pkg/transport/request.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json/codec.h"

namespace agent::telemetry {

namespace {

// Applies twice: as the timeout of the HTTP client and as the deadline of the context made for
// each report.
constexpr base::Duration kReportTimeout = std::chrono::seconds(10);

// The methods change no field, so two reports share only the client and the logger.
class remoteTelemetryReporter final : public RemoteReporter {
 public:
  remoteTelemetryReporter(base::http::Client client, logs::Slog logger, std::string process_id,
                          std::string installation_id, std::string endpoint, std::string user_id, std::string org_id)
      : client_(std::move(client)),
        logger_(std::move(logger)),
        processID_(std::move(process_id)),
        installationID_(std::move(installation_id)),
        endpoint_(std::move(endpoint)),
        userID_(std::move(user_id)),
        orgID_(std::move(org_id)) {}

  void ReportRuntimeSwitched(const base::Context& ctx, const std::string& type, const std::string& name) override {
    runtimeReport r;
    fill(r, kRuntimeSwitched);
    r.Type = type;
    r.Name = name;
    auto [status, err] = sendReport(ctx, r);
    // A delivered report leaves no record here; only a failure is logged, at Trace level.
    if (err) {
      logger_.Trace("Runtime switch submission", "err", err, "kind", kRuntimeSwitched, "type", type, "runtime", name,
                    "status", status, "user_id", userID_, "org_id", orgID_);
    }
  }

  // The kind decides which arguments enter the report; the others are dropped without notice. A
  // cached latency report, for example, leaves out the ignored datacenters, and a continuous one
  // the acquisition time.
  void SendReport(const base::Context& ctx, const ReportKind& kind, const DatacenterLatencies& latencies,
                  const std::string& selected, const std::vector<std::string>& ignored, const std::string& lease_id,
                  base::Duration acquisition) override {
    reporting::Recover([&] {
      latencyReport r;
      fill(r, kind);
      if (kind == kDiscoveryLatency) {
        r.Latencies.m = latencies;
        r.SelectedDatacenterID = selected;
        r.IgnoredDatacenters = ignored;
        r.AcquisitionDuration.d = acquisition;
        r.LeaseID = lease_id;
      } else if (kind == kCachedLatency) {
        r.Latencies.m = latencies;
        r.SelectedDatacenterID = selected;
        r.AcquisitionDuration.d = acquisition;
        r.LeaseID = lease_id;
      } else if (kind == kContinuousLatency) {
        r.Latencies.m = latencies;
        r.SelectedDatacenterID = selected;
        r.IgnoredDatacenters = ignored;
        r.LeaseID = lease_id;
      } else if (kind == kAllEndpointsFailed) {
        r.Latencies.m = latencies;
        r.IgnoredDatacenters = ignored;
        r.AcquisitionDuration.d = acquisition;
      } else if (kind == kRuntimeSwitched) {
        return;  // sent by ReportRuntimeSwitched
      } else {
        // A new ReportKind needs its own branch above, or it ends here before anything is sent.
        throw std::logic_error(fmt::format("unexpected telemetry.ReportKind: {}", base::Quote(kind)));
      }
      auto [status, err] = sendReport(ctx, r);
      if (!err) return;
      std::vector<logs::Attr> attrs{{"err", err}, {"kind", kind}, {"latencies", r.Latencies.m.size()},
                                    {"status", status}};
      // Continuous reports carry no acquisition time, so the record does not show one either.
      if (kind != kContinuousLatency) attrs.push_back({"acquisition", acquisition});
      attrs.push_back({"worker_id", r.LeaseID});
      attrs.push_back({"user_id", userID_});
      attrs.push_back({"org_id", orgID_});
      // A client left without a lease is logged one step up, at Debug; the other kinds stay at
      // Trace.
      if (kind == kAllEndpointsFailed) logger_.Debug("Client failed to obtain the worker lease", attrs);
      else logger_.Trace("Latency submission", attrs);
    });
  }

 private:
  // Sets just the fields common to the report types. The kind-specific ones are the caller's to
  // fill.
  void fill(report& r, const ReportKind& kind) const {
    r.Kind = kind;
    r.ProcessID = processID_;
    r.UserID = userID_;
    r.OrgID = orgID_;
  }

  // One POST of body; the status (0 without an answer) and the failure.
  // Only a 2xx answer counts as delivered.
  template <typename T>
  std::pair<int, base::Error> sendReport(const base::Context& ctx, const T& body) const {
    auto text = base::json::Marshal(body);
    if (!text) return {0, base::Wrap(text.error(), "cannot create latency report request")};
    // The deadline comes on top of the caller's context, so cancelling that one also ends the
    // request. Every return after this point calls cancel first.
    auto [c, cancel] = base::WithTimeout(ctx, kReportTimeout);
    auto req = base::http::NewRequest(c, "POST", endpoint_, base::http::StringBody(*text));
    if (!req) {
      cancel();
      return {0, base::Wrap(req.error(), "cannot create request to report latency")};
    }
    (*req)->header.Set("Content-Type", "application/json");
    (*req)->header.Set("Accept", "application/json");
    auto resp = client_.Do(*req);
    if (!resp) {
      cancel();
      return {0, base::Wrap(resp.error(), "cannot report latency")};
    }
    const int status = (*resp)->status;
    // The text of the answer is not used, only whether it could be read within the size limit. The
    // context is cancelled after this, because the body may still be arriving under it.
    auto rest = base::ReadAllLimited(*(*resp)->body, transport::kMaxAnswer);
    (*resp)->body->Close().Ignore();
    cancel();
    // Checked before the status, so a 500 with an unreadable body reports the read error, still
    // paired with status 500.
    if (!rest) return {status, rest.error()};
    // A redirect that reaches this point counts as a failure too: 204 passes, 302 does not.
    if (status < 200 || status > 299) return {status, base::Errorf("report not delivered: unexpected status: {}", status)};
    return {status, base::Error()};
  }

  base::http::Client client_;
  logs::Slog logger_;
  std::string processID_;
  std::string installationID_;
  std::string endpoint_;
  std::string userID_;
  std::string orgID_;
};

}  // namespace

// The caller's extra options go after the two defaults. The installation id is handed to the
// transport as an option, and the process id is fetched once, here.
RemoteReporterPtr NewTelemetryReporter(const std::string& installation_id, const std::string& endpoint,
                                       const std::string& user_id, const std::string& org_id, logs::Slog logger,
                                       std::vector<transport::Option> extra) {
  std::vector<transport::Option> opts{transport::WithTimeout(kReportTimeout),
                                      transport::WithInstallationID(installation_id)};
  for (auto& o : extra) opts.push_back(std::move(o));
  return std::make_shared<remoteTelemetryReporter>(transport::New(std::move(opts)), logger.With("component", "telemetry"),
                                                   reporting::ProcessID(), installation_id, endpoint, user_id, org_id);
}

}  // namespace agent::telemetry
