/*
 * Builds the log texts of the lease messages. Timed messages put their own part first, then the
 * start and duration from WithTime::String, whose time goes through FormatLocalRFC3339. Flags pass
 * through Bool, zones through ZoneText, and what a text leaves out, such as an SSH client or
 * context, stays out of the logs.
 */
#include "agent/pkg/lease/manage/messages.h"

#include <time.h>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/timefmt.h"

namespace agent::lease::manage {

namespace {
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string FormatLocalRFC3339(base::Time t) {
  // An unmeasured time is the zero time, which reads as the first year.
  if (t == base::Time{}) return "0001-01-01T00:00:00Z";
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  long offset_seconds = 0;
  // The offset is the one in force at t itself, so daylight saving follows the printed time, not
  // the current one. If the conversion fails, the offset stays 0 and the time prints as UTC.
  if (localtime_r(&secs, &local)) offset_seconds = local.tm_gmtoff;
  return base::FormatRFC3339(t, std::chrono::minutes(offset_seconds / 60));
}

std::string ZoneText(const discovery::Datacenter& dc) {
  // Doubled braces are fmt's literal ones, the inner pairs are fields: ID "z1", endpoint "e" and
  // no capability give "{z1 e }".
  return fmt::format("{{{} {} {}}}", dc.ID, dc.LeaseEndpoint, dc.Capability);
}

std::string WithTime::String() const {
  return fmt::format("{} (took {})", FormatLocalRFC3339(start), base::FormatDuration(duration));
}

std::string HandlerRequest::Fields() const {
  return fmt::format("{{diagnosis:{} internalCall:{}}}", Bool(diagnosis), Bool(internalCall));
}

std::string RuntimeChanged::Fields() const { return fmt::format("{{Type:{} Name:{} Host:{}}}", Type, Name, Host); }

// The qualified call is needed: String here hides the base's, so an unqualified one would call
// itself without end.
std::string EndpointFound::String() const { return fmt::format("{}, {}", ZoneText(dc), WithTime::String()); }

std::string DiscoveryFailed::String() const { return fmt::format("{}, {}", err.Message(), WithTime::String()); }

std::string Obtained::String() const { return fmt::format("{{id:{}}}, {}", lease.ID, WithTime::String()); }

std::string ObtainFailed::String() const {
  return fmt::format("{}, {}, {}", err.Message(), ZoneText(dc), WithTime::String());
}

std::string Connected::String() const { return fmt::format("diagnosis:{}, {}", Bool(diagnosis), WithTime::String()); }

std::string ConnectionFailed::String() const { return fmt::format("{}, {}", err.Message(), WithTime::String()); }

std::string HttpActivityStarted::String() const {
  return fmt::format("{{({}) [{} {} {}], started:{}}}", Bool(diagnosis), method, path, query,
                     FormatLocalRFC3339(started));
}

std::string HttpActivityFinished::Fields() const { return fmt::format("{{id:{}}}", id); }

std::string PortActivityStarted::String() const {
  return fmt::format("{{id:{}, {}, started:{}}}", id, port, FormatLocalRFC3339(started));
}

std::string PortActivityFinished::Fields() const { return fmt::format("{{id:{}}}", id); }

std::string BlockIdle::Fields() const { return fmt::format("{{why:{}}}", why); }

// Only whether the pointer is set matters. These are plain literals, not fmt formats, so their
// braces are single.
std::string embeddedRuntimeReadyRequest::String() const { return vm ? "{vm:ready}" : "{vm:none}"; }

}  // namespace agent::lease::manage
