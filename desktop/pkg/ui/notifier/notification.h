// A notification for the user: a title, a message, an optional call to
// action (a button label and the address it opens) and the least time
// between two showings of the same notification. The agent sends them as
// JSON; the shell builds its own.
//
//   auto n = notifier::DecodeNotification(R"({"title":"Hi","minBetween":"PT1H"})");
//   if (!n.ok()) log.Warn("Bad notification", "err", n.error());
//   std::string key = n->hash();     // the repeat key
//
// Plain values: copy them freely between tasks.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/result.h"

namespace desktop::ui::notifier {

struct CTA {
  std::string Label;  // the button's text
  std::string Url;    // the address the button opens
  // "<label>: <url>"
  std::string String() const { return Label + ": " + Url; }

  friend bool operator==(const CTA&, const CTA&) = default;
};

// The least time between two showings, in nanoseconds. In JSON an ISO 8601
// duration text ("PT1H", "P2W").
struct Between {
  base::Duration value{0};

  friend bool operator==(const Between&, const Between&) = default;
};

struct Notification {
  std::string Title;
  std::string Message;
  CTA Cta;
  Between MinBetween;

  // The repeat key: MD5 of title, message and the call to action's text
  // form, joined without separators, as 32 lower-case hex digits. The
  // minimum interval is not part of it.
  std::string hash() const;

  friend bool operator==(const Notification&, const Notification&) = default;
};

// "P" [n "Y"] [n "M"] [n "W"] [n "D"] ["T" [n "H"] [n "M"] [n "S"]] with
// whole numbers. Weeks, days, hours, minutes and seconds count; years and
// months are read but count as zero. Fails with "could not parse duration
// string" for anything else, or "unknown field <c>" for a designator out of
// its place.
[[nodiscard]] base::Result<base::Duration> ParseISO8601Duration(std::string_view text);

// One notification from its JSON object: keys "title", "message", "action"
// (with "label" and "url") and "minBetween", each of which may be missing;
// other keys are ignored. A "minBetween" that is not a duration text (a
// number, null, a bad text) fails the whole notification.
[[nodiscard]] base::Result<Notification> DecodeNotification(std::string_view json);

}  // namespace desktop::ui::notifier
