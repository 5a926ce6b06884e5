// The ingestion bodies: engine events and error events as the cloud
// service's ingestion endpoints take them, and the error by which a
// submitting function tells a listener to stop.
//
//   events::VelkorEvents batch{{toVelkorEvent(lease_id, "qxc", msg)}};
//   auto body = base::json::Marshal(batch);   // {"events":[{"lease":{"id":...},...}]}
//   if (base::As<events::PermanentEventsError>(err)) stop();
//
// Values; share them freely between tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json/record.h"

namespace agent::velkor::events {

struct LeaseMeta {
  std::string ID;
  friend bool operator==(const LeaseMeta&, const LeaseMeta&) = default;
};
QV_JSON_RECORD(LeaseMeta, QV_FIELD(ID, "id"));

struct VelkorActor {
  std::string ID;
  std::map<std::string, std::string> Attributes;  // always an object
  friend bool operator==(const VelkorActor&, const VelkorActor&) = default;
};
QV_JSON_RECORD(VelkorActor, QV_FIELD(ID, "ID"), QV_FIELD(Attributes, "Attributes", EmptyNotNull));

struct VelkorEventPayload {
  std::string Type;
  std::string Action;
  VelkorActor Actor;
  std::string Scope;
  int64_t TimeNano = 0;
  friend bool operator==(const VelkorEventPayload&, const VelkorEventPayload&) = default;
};
QV_JSON_RECORD(VelkorEventPayload, QV_FIELD(Type, "Type"), QV_FIELD(Action, "Action"), QV_FIELD(Actor, "Actor"),
               QV_FIELD(Scope, "scope"), QV_FIELD(TimeNano, "timeNano"));

struct VelkorEvent {
  LeaseMeta Lease;
  VelkorEventPayload Event;
  std::string Runtime;  // left out when empty
  friend bool operator==(const VelkorEvent&, const VelkorEvent&) = default;
};
QV_JSON_RECORD(VelkorEvent, QV_FIELD(Lease, "lease"), QV_FIELD(Event, "event"), QV_FIELD(Runtime, "runtime", OmitEmpty));

struct VelkorEvents {
  std::vector<VelkorEvent> Events;  // written [] when empty
};
QV_JSON_RECORD(VelkorEvents, QV_FIELD(Events, "events", EmptyNotNull));

using ErrorEventSource = std::string;
using ErrorType = std::string;
inline const ErrorEventSource kSourceVelkorDaemonAPI = "VELKOR_DAEMON_API";
inline const ErrorType kErrorImagePull = "IMAGE_PULL";
inline const ErrorType kErrorPullRateLimit = "PULL_RATE_LIMIT";

struct ErrorEvent {
  ErrorEventSource Source;
  ErrorType Type;
  std::optional<std::map<std::string, std::string>> Data;  // null when none
  base::Time Timestamp{};  // written in RFC 3339 with its fraction, in UTC
  LeaseMeta Lease;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
// Written by hand for the time stamp's form.
void JsonEncode(base::json::Output& out, const ErrorEvent& e);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ErrorEvent* e);

struct ErrorEvents {
  std::vector<ErrorEvent> Events;
};
QV_JSON_RECORD(ErrorEvents, QV_FIELD(Events, "events", EmptyNotNull));

// "permanent: <Err>": ingestion must stop. Unwraps to Err.
class PermanentEventsError : public base::ErrorNode {
 public:
  explicit PermanentEventsError(base::Error err) : Err(std::move(err)) {}
  std::string Text() const override { return "permanent: " + Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  base::Error Err;
};

base::Error NewPermanentEventsError(base::Error err);

}  // namespace agent::velkor::events
