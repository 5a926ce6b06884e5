/*
 * Converts durations and per-datacenter latencies between their C++ values and the JSON of
 * telemetry reports. A latency map is written as a list of records whose durations go through the
 * same text form, such as "PT0.25S", and is read back the same way.
 */
#include "agent/pkg/telemetry/reports.h"

#include <fmt/format.h>

#include "base/json/codec.h"

namespace agent::telemetry {

// Rounds to microseconds and drops trailing zeros: 1500 ms becomes "1.500000", then "PT1.5S".
std::string FormatISODuration(base::Duration d) {
  std::string s = fmt::format("{:.6f}", static_cast<double>(d.count()) / 1e9);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The point stops the stripping of zeros, so 10 seconds goes from "10.000000" to "10." and
    // then "10", not "1".
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A negative value that rounds to nothing, such as -100 ns, prints as "-0.000000" and would
  // leave a minus sign.
  if (s == "-0") s = "0";
  return "PT" + s + "S";
}

void JsonEncode(base::json::Output& out, const isoDuration& d) { out.String(FormatISODuration(d.d)); }

base::Error JsonDecode(base::json::Input& in, isoDuration* d) {
  std::string s;
  if (!in.ReadString(&s, "telemetry.isoDuration")) return base::Error();
  // "PTS" passes this check but has no number, so stod throws and the same error is returned
  // below.
  if (s.size() < 3 || s.rfind("PT", 0) != 0 || s.back() != 'S') return base::Errorf("invalid duration {}", base::Quote(s));
  try {
    d->d = base::Duration(static_cast<int64_t>(std::stod(s.substr(2, s.size() - 3)) * 1e9));
  } catch (...) {
    return base::Errorf("invalid duration {}", base::Quote(s));
  }
  return base::Error();
}

bool JsonIsEmpty(const isoDuration& d) { return d.d.count() == 0; }

namespace {
struct latencyEntry {
  std::string DatacenterID;
  isoDuration Latency;
};
QV_JSON_RECORD(latencyEntry, QV_FIELD(DatacenterID, "datacenterId"), QV_FIELD(Latency, "latency"));
}  // namespace

void JsonEncode(base::json::Output& out, const latenciesJSON& l) {
  std::vector<latencyEntry> list;
  for (const auto& [id, d] : l.m) list.push_back(latencyEntry{id, isoDuration{d}});
  base::json::Codec<std::vector<latencyEntry>>::Encode(out, list, base::json::EmptyNotNull);
}

base::Error JsonDecode(base::json::Input& in, latenciesJSON* l) {
  std::vector<latencyEntry> list;
  if (auto err = base::json::Codec<std::vector<latencyEntry>>::Decode(in, &list)) return err;
  // Entries are added to what the map already holds; for a repeated id the last one wins.
  for (const auto& e : list) l->m[e.DatacenterID] = e.Latency.d;
  return base::Error();
}

bool JsonIsEmpty(const latenciesJSON& l) { return l.m.empty(); }

}  // namespace agent::telemetry
