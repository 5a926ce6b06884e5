/*
 * Encodes and decodes error events by way of a mirror struct that holds the time as text, leaving
 * the rest to the field codec, and wraps errors that must end ingestion.
 */
#include "agent/pkg/velkor/events/records.h"

#include "base/json/codec.h"
#include "base/timefmt.h"

namespace agent::velkor::events {

namespace {

// ErrorEvent with its time stamp as text.
struct errorEventJSON {
  ErrorEventSource Source;
  ErrorType Type;
  std::optional<std::map<std::string, std::string>> Data;
  std::string Timestamp;
  LeaseMeta Lease;
};
QV_JSON_RECORD(errorEventJSON, QV_FIELD(Source, "source"), QV_FIELD(Type, "type"), QV_FIELD(Data, "data"),
               QV_FIELD(Timestamp, "timestamp"), QV_FIELD(Lease, "lease"));

}  // namespace

void JsonEncode(base::json::Output& out, const ErrorEvent& e) {
  // The braces fill j by position; Source and Type are both strings, so swapping them would still
  // compile.
  errorEventJSON j{e.Source, e.Type, e.Data, base::FormatRFC3339Nano(e.Timestamp), e.Lease};
  base::json::Codec<errorEventJSON>::Encode(out, j, base::json::Always);
}

base::Error JsonDecode(base::json::Input& in, ErrorEvent* e) {
  errorEventJSON j{e->Source, e->Type, e->Data, "", e->Lease};
  if (auto err = base::json::Codec<errorEventJSON>::Decode(in, &j)) return err;
  e->Source = std::move(j.Source);
  e->Type = std::move(j.Type);
  e->Data = std::move(j.Data);
  e->Lease = std::move(j.Lease);
  // A failed decode above leaves e untouched. An empty time stamp keeps e's old time, while an
  // unparsable one returns its error after the other four fields were replaced.
  if (!j.Timestamp.empty()) {
    auto t = base::ParseRFC3339(j.Timestamp);
    if (!t) return t.error();
    e->Timestamp = *t;
  }
  return base::Error();
}

base::Error NewPermanentEventsError(base::Error err) { return base::Make<PermanentEventsError>(std::move(err)); }

}  // namespace agent::velkor::events
