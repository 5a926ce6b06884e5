// The report bodies as the telemetry endpoint takes them. Internal to this
// folder.
#pragma once

#include <string>
#include <vector>

#include "agent/pkg/telemetry/telemetry.h"
#include "base/json/record.h"

namespace agent::telemetry {

// A duration written as its ISO 8601 text; zero counts as empty.
struct isoDuration {
  base::Duration d{0};
};
// An encoder, a decoder and an emptiness test belong together here: the wrapper gives the duration
// a JSON form of its own, and OmitEmpty needs to know when there is nothing to write.
void JsonEncode(base::json::Output& out, const isoDuration& d);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, isoDuration* d);
bool JsonIsEmpty(const isoDuration& d);

// The latencies written as [{"datacenterId": ..., "latency": ...}].
struct latenciesJSON {
  DatacenterLatencies m;
};
void JsonEncode(base::json::Output& out, const latenciesJSON& l);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, latenciesJSON* l);
bool JsonIsEmpty(const latenciesJSON& l);

// The fields shared by the report bodies. Kind and process id are written even when empty, while
// an empty user or organization id drops its key.
struct report {
  ReportKind Kind;
  std::string ProcessID;
  std::string UserID;
  std::string OrgID;
};
QV_JSON_RECORD(report, QV_FIELD(Kind, "kind"), QV_FIELD(ProcessID, "processId"), QV_FIELD(UserID, "userId", OmitEmpty),
               QV_FIELD(OrgID, "orgId", OmitEmpty));

struct latencyReport : report {
  latenciesJSON Latencies;
  std::string SelectedDatacenterID;
  std::vector<std::string> IgnoredDatacenters;
  isoDuration AcquisitionDuration;
  std::string LeaseID;
};
// Each field here may be left out, so one type serves the different latency kinds. A continuous
// report is sent with a duration of 0 and so has no "acquisitionDuration".
QV_JSON_RECORD(latencyReport, QV_EMBED(report), QV_FIELD(Latencies, "latencies", OmitEmpty),
               QV_FIELD(SelectedDatacenterID, "selectedDatacenterId", OmitEmpty),
               QV_FIELD(IgnoredDatacenters, "ignoredDatacenters", OmitEmpty),
               QV_FIELD(AcquisitionDuration, "acquisitionDuration", OmitEmpty), QV_FIELD(LeaseID, "leaseId", OmitEmpty));

struct runtimeReport : report {
  std::string Type;
  std::string Name;
};
// Neither field has OmitEmpty: a switch to a runtime with an empty name still carries the "name"
// key.
QV_JSON_RECORD(runtimeReport, QV_EMBED(report), QV_FIELD(Type, "type"), QV_FIELD(Name, "name"));

}  // namespace agent::telemetry
