/*
 * Turns a stream of JSON progress messages into text for a terminal or a plain log. The stream
 * loop decodes one message at a time and has it display itself; a message with progress asks its
 * JSONProgress for the bar, the counts and the time left. On a terminal, progress lines end in a
 * carriage return, so the next one overwrites them. Write failures are ignored, while decode
 * errors and errors carried by a message end the loop.
 */
#include "engine/api/types/jsonmessage/jsonmessage.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "base/duration.h"
#include "base/json/stream.h"
#include "base/timefmt.h"
#include "engine/units/size.h"

namespace engine::api::types::jsonmessage {

namespace {

// When the terminal cannot be measured.
constexpr int kDefaultWidth = 200;

// Writes s; the display ignores failures of its writer.
void put(base::Writer& out, std::string_view s) { (void)out.Write(s); }

// ANSI erase-in-line with mode 2: the whole line.
void clearLine(base::Writer& out) { put(out, "\x1b" + fmt::format("[{}K", 2)); }

// t as the local zone writes it, with nine fraction digits.
std::string localTime(base::Time t) {
  // Floor, not truncation, keeps times before 1970 in their own second. The seconds serve just to
  // find the zone offset at that moment; if the lookup fails, the offset stays 0, which is UTC.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  std::chrono::minutes offset(0);
  if (localtime_r(&secs, &tm)) offset = std::chrono::minutes(tm.tm_gmtoff / 60);
  return base::FormatRFC3339NanoFixed(t, offset);
}

// Go's Duration.Round(time.Second): halves away from zero.
int64_t roundToSecond(__int128 ns) {
  const __int128 s = 1000000000;
  // Division truncates toward zero, so the remainder has the sign of ns and is made positive
  // before the half test: 1.5 s gives q = 1, r = 500000000, and rounds to 2 s; -1.5 s rounds to -2
  // s.
  __int128 q = ns / s, r = ns % s;
  if (r < 0) r = -r;
  if (r * 2 >= s) q += ns < 0 ? -1 : 1;
  __int128 out = q * s;
  const __int128 hi = std::numeric_limits<int64_t>::max(), lo = std::numeric_limits<int64_t>::min();
  // Rounding never leaves the range in practice; clamp rather than wrap.
  return static_cast<int64_t>(std::clamp(out, lo, hi));
}

}  // namespace

int JSONProgress::width() const {
  // A non-zero winSize overrides the measured width.
  if (winSize != 0) return winSize;
  struct winsize ws {};
  if (ioctl(static_cast<int>(terminalFd), TIOCGWINSZ, &ws) != 0) return kDefaultWidth;
  return ws.ws_col;
}

base::Time JSONProgress::now() const { return nowFunc ? nowFunc() : base::RealClock().Now(); }

std::string JSONProgress::String() const {
  const int w = width();
  // Display takes the empty string to mean there is no progress to show.
  if (Current <= 0 && Total <= 0) return "";
  if (Total <= 0) {
    if (Units.empty()) return fmt::format("{:>8}", units::HumanSize(static_cast<double>(Current)));
    return fmt::format("{} {}", Current, Units);
  }

  // Clamped before the conversion, which a huge ratio would overflow; the
  // share is capped at 50 anyway.
  double pct = std::clamp(static_cast<double>(Current) / static_cast<double>(Total) * 100, -1e15, 100.0);
  // One bar cell stands for two percent: 50 of 100 gives 25 cells.
  int64_t share = std::min<int64_t>(static_cast<int64_t>(pct) / 2, 50);

  std::string bar;
  if (w > 110) {
    // A negative count (a negative Current) shows as an empty bar.
    int64_t filled = std::max<int64_t>(share, 0);
    // filled lies between 0 and 50, so neither repeat count can be negative.
    bar = "[" + std::string(filled, '=') + ">" + std::string(50 - filled, ' ') + "] ";
  }

  std::string numbers;
  if (!HideCounts) {
    if (Units.empty()) {
      std::string current = units::HumanSize(static_cast<double>(Current));
      // Once Current passes Total, the total is no longer shown.
      numbers = Current > Total ? fmt::format("{:>8}", current)
                                : fmt::format("{:>8}/{}", current, units::HumanSize(static_cast<double>(Total)));
    } else {
      numbers = Current > Total ? fmt::format("{} {}", Current, Units)
                                : fmt::format("{}/{} {}", Current, Total, Units);
    }
  }

  std::string left;
  // Current > 0 guards the division below, and share < 50 means Current is still under Total, so
  // the remainder is positive.
  if (w > 50 && Current > 0 && Start > 0 && share < 50) {
    auto start = base::Time(std::chrono::seconds(Start));
    int64_t elapsed = std::chrono::duration_cast<base::Duration>(now() - start).count();
    int64_t perEntry = elapsed / Current;
    // With 50 of 100 done in 10 s, each unit took 0.2 s and 10 s remain. The product can exceed 64
    // bits, hence the wider type.
    __int128 total = static_cast<__int128>(Total - Current) * perEntry;
    left = " " + base::FormatDuration(base::Duration(roundToSecond(total)));
  }
  return bar + numbers + left;
}

base::Error JSONMessage::Display(base::Writer& out, bool isTerminal) const {
  if (Error) return base::Make<JSONError>(*Error);
  std::string endl;
  if (isTerminal && Stream.empty() && Progress) {
    clearLine(out);
    endl = "\r";
    put(out, endl);
  } else if (Progress && !Progress->String().empty()) {
    // Progress bars are for terminals only.
    return base::Error();
  }
  // The nanosecond time wins when both are set.
  if (TimeNano != 0) {
    put(out, localTime(base::Time(base::Duration(TimeNano))) + " ");
  } else if (Time != 0) {
    put(out, localTime(base::Time(std::chrono::seconds(Time))) + " ");
  }
  if (!ID.empty()) put(out, ID + ": ");
  if (!From.empty()) put(out, "(from " + From + ") ");
  if (Progress && isTerminal) {
    put(out, Status + " " + Progress->String() + endl);
  } else if (!ProgressMessage.empty()) {
    put(out, Status + " " + ProgressMessage + endl);
  } else if (!Stream.empty()) {
    put(out, Stream + endl);
  } else {
    // Only this form adds a newline; Stream text is written as it came.
    put(out, Status + endl + "\n");
  }
  return base::Error();
}

base::Error DisplayJSONMessagesStream(base::Reader& in, base::Writer& out, bool isTerminal) {
  base::json::Decoder dec(in);
  for (;;) {
    // A fresh message each round keeps fields absent from the next one from holding old values.
    JSONMessage m;
    if (auto err = dec.Decode(&m)) {
      if (base::Is(err, base::ErrEOF())) return base::Error();
      return err;
    }
    if (auto err = m.Display(out, isTerminal)) return err;
  }
}

}  // namespace engine::api::types::jsonmessage
