/*
 * Renders activity records as log text: the list formats its items in order, and each item formats
 * its details and an age measured on the given clock.
 */
#include "agent/pkg/lease/activity.h"

#include <fmt/format.h>

#include "base/duration.h"

namespace agent::lease {

namespace {

// m must be positive. With m = 10 ms, 2504 ms leaves r = 4 and gives 2500, while 2505 leaves 5,
// and since 5 + 5 is not below 10 it gives 2510.
base::Duration Round(base::Duration d, base::Duration m) {
  // Halves away from zero, as durations round.
  auto r = d % m;
  // The remainder has the sign of d.
  if (r < base::Duration(0)) r = -r;
  base::Duration lower = d < base::Duration(0) ? d + r : d - r;
  if (r + r < m) return lower;
  return d < base::Duration(0) ? lower - m : lower + m;
}

}  // namespace

std::string HttpActivityDetails::String() const {
  if (!Query.empty()) return fmt::format("{} {}?{} {}", Method, Path, Query, UA);
  return fmt::format("{} {} {}", Method, Path, UA);
}

std::string PortActivityDetails::String() const { return std::to_string(Port); }

std::string Activity::String(base::Clock& clock) const {
  // A kind or state without a short form is printed unchanged.
  std::string kind = Kind == "http" ? "H" : Kind == "port" ? "P" : Kind;
  std::string state = State == "active" ? ">" : State == "finished" ? "x" : State;
  std::string details = std::visit([](const auto& d) { return d.String(); }, Details);
  base::Duration age = Round(clock.Now() - When, std::chrono::milliseconds(10));
  return fmt::format("({} ago):{}/{}:[{}]", base::FormatDuration(age), kind, state, details);
}

std::string Activities::String(base::Clock& clock) const {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].String(clock);
  }
  return out + "]";
}

}  // namespace agent::lease
