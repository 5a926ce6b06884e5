/*
 * Turns a user's time text into the seconds, or seconds and nanoseconds, text that the engine
 * takes. GetTimestamp finds the local UTC offset at the reference time and hands over to
 * GetTimestampInZone. That tries a duration back from the reference, then a date in a layout
 * guessed from the value's punctuation, then a plain number passed through as written. The order
 * matters, since each form is tried only when the ones before it didn't match.
 */
#include "engine/api/types/events/timestamp.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "base/duration.h"

namespace engine::api::types::events {
namespace {

using base::detail::QuoteTimeText;

// Layout elements, named in messages by their reference texts.
enum class Elem { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone, kDash, kT, kColon };

// ParseLayout also matches separators against the first character of these texts, so the dash, T
// and colon entries are more than message wording.
const char* ElemText(Elem e) {
  switch (e) {
    case Elem::kYear:
      return "2006";
    case Elem::kMonth:
      return "01";
    case Elem::kDay:
      return "02";
    case Elem::kHour:
      return "15";
    case Elem::kMinute:
      return "04";
    case Elem::kSecond:
      return "05";
    case Elem::kFraction:
      return ".999999999";
    case Elem::kZone:
      return "Z07:00";
    case Elem::kDash:
      return "-";
    case Elem::kT:
      return "T";
    case Elem::kColon:
      return ":";
  }
  return "";
}

struct Layout {
  std::vector<Elem> elems;
  std::string text() const {
    std::string s;
    for (Elem e : elems) s += ElemText(e);
    return s;
  }
};

// False past the end of s, so callers can look ahead without checking the size.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; with fixed, exactly two.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  if (!IsDigit(*s, 0)) return false;
  // A lone digit counts only when fixed is false: "7:05" then gives 7 and leaves ":05".
  if (!IsDigit(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// A fraction of a second after "." or ",": any number of digits, those past
// the ninth dropped.
int64_t TakeFraction(std::string_view* s) {
  // Starts at 1 to step over the separator; the caller has checked with StartsFraction that a
  // digit follows.
  size_t n = 1;
  while (IsDigit(*s, n)) ++n;
  int64_t ns = 0;
  for (size_t i = 1; i < n; ++i)
    if (i <= 9) ns = ns * 10 + ((*s)[i] - '0');
  // Scales short fractions up to nanoseconds: ".5" reads 5, then eight multiplications give
  // 500000000.
  for (size_t i = std::min<size_t>(n - 1, 9); i < 9; ++i) ns *= 10;
  s->remove_prefix(n);
  return ns;
}

// A separator with no digit after it is not a fraction; it stays in the text and fails there as
// extra text or a mismatch.
bool StartsFraction(std::string_view s) { return s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12, as it indexes the table; ParseLayout checks that before calling.
int DaysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, which puts the leap day last; January and February belong to the year
  // before.
  y -= m <= 2;
  // Rounds down for negative years: January of year 0 becomes year -1, which must fall in era -1,
  // not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: March 1 gives 0 and February 29 gives 337 + 28 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days separate 0000-03-01 from the epoch. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, so the result is 0.
  return era * 146097 + doe - 719468;
}

struct Instant {
  int64_t seconds;
  int64_t nanos;
};

// Reads value in layout; without a zone element, at local_offset seconds
// east of UTC. Messages follow the wording of the other time parsers.
base::Result<Instant> ParseLayout(const Layout& layout, std::string_view value, int64_t local_offset) {
  const std::string all(value);
  auto cannot = [&](Elem e, std::string_view at) {
    return base::New("parsing time " + QuoteTimeText(all) + " as " + QuoteTimeText(layout.text()) + ": cannot parse " +
                     QuoteTimeText(at) + " as " + QuoteTimeText(ElemText(e)));
  };
  auto range = [&](std::string_view what) {
    return base::New("parsing time " + QuoteTimeText(all) + ": " + std::string(what) + " out of range");
  };

  // Elements the layout lacks keep these values, so a bare date means midnight at local_offset.
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset = local_offset;
  std::string_view s = value;
  for (size_t i = 0; i < layout.elems.size(); ++i) {
    const Elem e = layout.elems[i];
    // The text at the start of this element, quoted when the element can't be read.
    const std::string_view hold = s;
    switch (e) {
      case Elem::kDash:
      case Elem::kT:
      case Elem::kColon:
        if (s.empty() || s[0] != ElemText(e)[0]) return cannot(e, s);
        s.remove_prefix(1);
        break;
      case Elem::kYear:
        if (s.size() < 4 || !IsDigit(s, 0) || !IsDigit(s, 1) || !IsDigit(s, 2) || !IsDigit(s, 3))
          return cannot(e, hold);
        year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
        s.remove_prefix(4);
        break;
      case Elem::kMonth:
        if (!GetNum(&s, true, &month)) return cannot(e, hold);
        if (month < 1 || month > 12) return range("month");
        break;
      case Elem::kDay:
        // Checked against the month once the whole text is read.
        if (!GetNum(&s, true, &day)) return cannot(e, hold);
        break;
      case Elem::kHour:
        if (!GetNum(&s, false, &hour)) return cannot(e, hold);
        if (hour > 23) return range("hour");
        break;
      case Elem::kMinute:
        if (!GetNum(&s, true, &minute)) return cannot(e, hold);
        if (minute > 59) return range("minute");
        break;
      case Elem::kSecond:
        if (!GetNum(&s, true, &second)) return cannot(e, hold);
        if (second > 59) return range("second");
        // A fraction is read here even when the layout names none.
        if (StartsFraction(s) && !(i + 1 < layout.elems.size() && layout.elems[i + 1] == Elem::kFraction))
          nanos = TakeFraction(&s);
        break;
      case Elem::kFraction:
        // Optional in the text.
        if (StartsFraction(s)) nanos = TakeFraction(&s);
        break;
      case Elem::kZone: {
        if (!s.empty() && s[0] == 'Z') {
          s.remove_prefix(1);
          offset = 0;
          break;
        }
        if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) return cannot(e, hold);
        std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
        int h = 0, m = 0;
        if (!GetNum(&hh, true, &h) || !GetNum(&mm, true, &m)) return cannot(e, hold);
        // Offsets of 24 hours or 60 minutes do occur in the wild.
        if (h > 24) return range("time zone offset hour");
        if (m > 60) return range("time zone offset minute");
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds east of UTC.
        offset = (h * 60 + m) * 60;
        if (s[0] == '-') offset = -offset;
        s.remove_prefix(6);
        break;
      }
    }
  }
  if (!s.empty()) return base::New("parsing time " + QuoteTimeText(all) + ": extra text: " + QuoteTimeText(s));
  // Needs both month and year: February 29 passes in 2024 and fails in 2023.
  if (day < 1 || day > DaysIn(month, year)) return range("day");
  // Local time minus its offset is UTC: midnight at +02:00 is 22:00 UTC on the day before.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, nanos};
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

Layout ChooseLayout(std::string_view value, bool in_location) {
  using E = Elem;
  std::vector<Elem> date = {E::kYear, E::kDash, E::kMonth, E::kDash, E::kDay};
  Layout l{date};
  auto add = [&](std::initializer_list<Elem> more) { l.elems.insert(l.elems.end(), more); };
  // A dot asks for the full time with a fraction; without one, the number of colons tells how much
  // of the time was given.
  if (value.find('.') != std::string_view::npos) {
    add({E::kT, E::kHour, E::kColon, E::kMinute, E::kColon, E::kSecond, E::kFraction});
  } else if (value.find('T') != std::string_view::npos) {
    // "2024-05-01T10:30+02:00" has two colons; taking off the offset's own leaves one, which
    // selects hour and minute.
    auto colons = std::count(value.begin(), value.end(), ':');
    // A numeric offset brings a colon of its own.
    if (!in_location && !ContainsAny(value, "zZ") && colons > 0) --colons;
    if (colons == 0)
      add({E::kT, E::kHour});
    else if (colons == 1)
      add({E::kT, E::kHour, E::kColon, E::kMinute});
    else
      add({E::kT, E::kHour, E::kColon, E::kMinute, E::kColon, E::kSecond});
  }
  if (!in_location) add({E::kZone});
  return l;
}

// A signed 64-bit decimal: optional sign, then digits only.
base::Result<int64_t> ParseInt64(std::string_view s) {
  const std::string orig(s);
  auto bad = [&](const char* why) { return base::Errorf("parsing {}: {}", base::Quote(orig), why); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad("invalid syntax");
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return bad("invalid syntax");
    // Stops before n * 10 + 9 could wrap. The overflow is only noted, so a bad character further
    // on is still reported as invalid syntax.
    if (n > (UINT64_MAX - 9) / 10)
      overflow = true;
    else
      n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The negative range reaches one further, to -9223372036854775808.
  if (overflow || n > kMax + (neg ? 1 : 0)) return bad("value out of range");
  // Negated while unsigned, because the smallest value has no positive int64_t counterpart.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

int64_t FloorDiv(__int128 a, int64_t b) {
  __int128 q = a / b;
  // Division truncates toward zero, so times before the epoch need this step down: -1500000000
  // over 1000000000 gives -2, not -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}

}  // namespace

base::Result<std::pair<int64_t, int64_t>> parseTimestamp(std::string_view value) {
  size_t dot = value.find('.');
  auto sec = ParseInt64(value.substr(0, dot));
  if (!sec) return sec.error();
  if (dot == std::string_view::npos) return std::pair<int64_t, int64_t>{*sec, 0};
  // The digit count sets the scale, leading zeros included: "5" becomes 500000000 and "05" becomes
  // 50000000. An empty fraction, as in "12.", is invalid syntax.
  std::string_view frac = value.substr(dot + 1);
  auto n = ParseInt64(frac);
  if (!n) return n.error();
  // Should already be nanoseconds; scaled in case it has fewer digits.
  auto nsec = static_cast<int64_t>(static_cast<double>(*n) * std::pow(10.0, 9.0 - static_cast<double>(frac.size())));
  return std::pair<int64_t, int64_t>{*sec, nsec};
}

base::Result<std::string> GetTimestampInZone(std::string_view value, base::Time reference, int64_t zone_offset) {
  // "0" is kept from being read as a duration of zero, which would mean the reference time. It
  // fails as a date and is returned unchanged.
  if (value != "0") {
    if (auto d = base::ParseDuration(value)) {
      // 128 bits hold the difference of any two 64-bit nanosecond counts.
      __int128 ns = static_cast<__int128>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(reference.time_since_epoch()).count()) -
                    d->count();
      // Durations give whole seconds, rounded down, with no fraction part.
      return std::to_string(FloorDiv(ns, 1000000000));
    }
  }
  // Text without a zone of its own is read in the local one. Three dashes
  // mean a date with a negative offset.
  const bool in_location = !ContainsAny(value, "zZ+") && std::count(value.begin(), value.end(), '-') != 3;
  auto t = ParseLayout(ChooseLayout(value, in_location), value, zone_offset);
  if (!t) {
    // With a dash it was meant as a date: its parser's error says why.
    if (value.find('-') != std::string_view::npos) return t.error();
    // Only checks the form; the caller's own text is returned. A bare "2024" ends here and so
    // means seconds, not a year.
    if (!parseTimestamp(value))
      return base::Errorf("failed to parse value as time or duration: {}", base::Quote(value));
    // Already the engine's form.
    return std::string(value);
  }
  // Nanoseconds are padded to nine digits, since "5.5" would otherwise read as half a second
  // instead of 5 nanoseconds.
  return fmt::format("{}.{:09d}", t->seconds, t->nanos);
}

base::Result<std::string> GetTimestamp(std::string_view value, base::Time reference) {
  // The offset is the one in force at reference, whatever date value names.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(reference));
  std::tm local{};
  int64_t offset = 0;
  // If the local time can't be had, offset stays 0 and zoneless dates are read as UTC.
  if (localtime_r(&secs, &local)) offset = local.tm_gmtoff;
  return GetTimestampInZone(value, reference, offset);
}

}  // namespace engine::api::types::events
