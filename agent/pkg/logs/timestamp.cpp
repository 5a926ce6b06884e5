/*
 * Turns times into UTC text and reads backup stamps back. Both formatters share Split, so they
 * truncate alike; the parser accepts only the fixed layout, which lets the pruning of rotated
 * files tell its own files from others.
 */
#include "agent/pkg/logs/timestamp.h"

#include <ctime>

#include <fmt/format.h>

namespace agent::logs {

namespace {

struct Parts {
  std::tm tm{};
  int millis = 0;
};

// floor rounds down even before 1970, so millis stays within 0 to 999: -1 ms becomes second -1 and
// 999 ms.
Parts Split(base::Time t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(ms);
  Parts p;
  p.millis = static_cast<int>((ms - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  gmtime_r(&tt, &p.tm);
  return p;
}

// Reads exactly n digits from pos; a short text or any other character fails and leaves *out
// untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatTimestamp(base::Time t) {
  Parts p = Split(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.millis);
}

// Dashes replace the colons of the time. All fields have a fixed width, so for four-digit years
// names sort in time order.
std::string FormatBackupStamp(base::Time t) {
  Parts p = Split(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.millis);
}

std::optional<base::Time> ParseBackupStamp(std::string_view s) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, se, ms;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &mo) || !Digits(s, 8, 2, &d) ||
      !Digits(s, 11, 2, &h) || !Digits(s, 14, 2, &mi) || !Digits(s, 17, 2, &se) ||
      !Digits(s, 20, 3, &ms)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as 30 February. Second 60 is let through and rolls into the next
  // minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + milliseconds(ms);
  return base::Time(duration_cast<base::Time::duration>(tp.time_since_epoch()));
}

}  // namespace agent::logs
