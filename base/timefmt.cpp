/*
 * Turns time points into RFC 3339 text and back by calendar arithmetic alone. The three public
 * formatters differ only in the Frac value they hand to Format, which shifts the time by the
 * offset, splits it into a day and a time within that day, and writes the fields with Append.
 * Parsing runs a Parser over the text from left to right; a step either consumes what it matched
 * or records an error and returns false, so the && chain stops at the first failure. The date and
 * time ranges are checked once the whole text has matched, and only then is the instant computed.
 */
#include "base/timefmt.h"

#include <algorithm>
#include <cstdint>

#include "base/duration.h"

namespace base {

namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// Only quoted in error messages; changing it would not change what the parser accepts.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

enum class Frac { None, Trimmed, Fixed };

// Fills buf from its right end, so w is the index of the first digit. The width pads with zeros
// but does not truncate, and the minus sign is not counted in it: -5 at width 4 gives "-0005".
void Append(std::string* out, int64_t v, int width) {
  char buf[24];
  int w = sizeof buf;
  // Negating as unsigned keeps INT64_MIN defined, where -v would overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (static_cast<int>(sizeof buf) - w < width) buf[--w] = '0';
  if (v < 0) out->push_back('-');
  out->append(buf + w, sizeof buf - w);
}

std::string Format(Time t, minutes offset, Frac frac) {
  // Two hour digits' worth; this also keeps the sum below from overflowing.
  offset = std::clamp(offset, minutes(-5999), minutes(5999));
  // Wall time at the offset, computed without any time zone database.
  auto local = std::chrono::time_point_cast<nanoseconds>(t) + offset;
  // floor rounds towards the past, so in_day is not negative before the epoch either: -1 ns gives
  // day -1 and 23:59:59.999999999.
  auto day = std::chrono::floor<days>(local);
  std::chrono::year_month_day ymd{sys_days(day.time_since_epoch())};
  nanoseconds in_day = local - day;
  int64_t secs = std::chrono::duration_cast<seconds>(in_day).count();
  int64_t ns = (in_day - seconds(secs)).count();

  std::string out;
  // With a four-digit year the longest text is 35 characters: 19 for date and time, 10 for the
  // fraction, 6 for the offset.
  out.reserve(36);
  Append(&out, static_cast<int>(ymd.year()), 4);
  out += '-';
  Append(&out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  Append(&out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  Append(&out, secs / 3600, 2);
  out += ':';
  Append(&out, secs / 60 % 60, 2);
  out += ':';
  Append(&out, secs % 60, 2);
  if (frac == Frac::Fixed || (frac == Frac::Trimmed && ns != 0)) {
    std::string digits;
    Append(&digits, ns, 9);
    // ns is not zero here, so at least one digit stays: 500 gives "000000500" and then "0000005".
    if (frac == Frac::Trimmed) digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    int64_t m = offset.count();
    out += m < 0 ? '-' : '+';
    // The sign is already written, and / and % below need a non-negative value: -450 gives
    // "-07:30".
    if (m < 0) m = -m;
    Append(&out, m / 60, 2);
    out += ':';
    Append(&out, m % 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(Time t, minutes offset) { return Format(t, offset, Frac::None); }
std::string FormatRFC3339Nano(Time t, minutes offset) { return Format(t, offset, Frac::Trimmed); }
std::string FormatRFC3339NanoFixed(Time t, minutes offset) { return Format(t, offset, Frac::Fixed); }

namespace {

// A cursor over the text: rest_ is the part still unread, all_ the whole for messages. Both are
// views, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : all_(s), rest_(s) {}

  // Reads exactly n digits standing for the layout element elem.
  bool Digits(int n, std::string_view elem, int* out) {
    int v = 0;
    if (rest_.size() < static_cast<size_t>(n)) return Fail(elem);
    for (int i = 0; i < n; ++i) {
      char c = rest_[i];
      // Nothing is consumed until all n digits match, so the message quotes the field from its
      // start, such as "1-02T15:04:05Z" for a one-digit month.
      if (c < '0' || c > '9') return Fail(elem);
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(n);
    *out = v;
    return true;
  }
  bool Literal(char c, std::string_view elem) {
    if (rest_.empty() || rest_[0] != c) return Fail(elem);
    rest_.remove_prefix(1);
    return true;
  }
  // Reads an optional fraction; nanoseconds, digits past nine dropped.
  bool Fraction(int64_t* ns) {
    *ns = 0;
    if (rest_.empty() || (rest_[0] != '.' && rest_[0] != ',')) return true;
    size_t i = 1;
    // The worth of the first digit in nanoseconds. After nine digits it has shrunk to 0, so
    // further digits add nothing.
    int64_t scale = 100000000;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
      *ns += (rest_[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == 1) return Fail("Z07:00");  // a point without digits
    rest_.remove_prefix(i);
    return true;
  }
  bool Offset(minutes* offset) {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      *offset = minutes(0);
      return true;
    }
    // The size test comes first to keep rest_[3] in bounds. "+0200" fails here.
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') return Fail("Z07:00");
    int sign = rest_[0] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    // Digits and Literal move rest_ and set their own error; going back to the mark lets the final
    // message quote the offset with its sign.
    std::string_view mark = rest_;
    rest_.remove_prefix(1);
    if (!Digits(2, "Z07:00", &hh) || !Literal(':', "Z07:00") || !Digits(2, "Z07:00", &mm)) {
      rest_ = mark;
      return Fail("Z07:00");
    }
    // Tested as soon as it is read, so a bad offset is reported before a bad month or extra text.
    if (hh > 23 || mm > 59) return Range("time zone offset");
    *offset = minutes(sign * (hh * 60 + mm));
    return true;
  }
  bool Done() {
    if (!rest_.empty()) {
      err_ = New("parsing time " + detail::QuoteTimeText(all_) + ": extra text: " + detail::QuoteTimeText(rest_));
      return false;
    }
    return true;
  }
  bool Range(std::string_view what) {
    err_ = New("parsing time " + detail::QuoteTimeText(all_) + ": " + std::string(what) + " out of range");
    return false;
  }
  Error error() const { return err_; }

 private:
  bool Fail(std::string_view elem) {
    err_ = New("parsing time " + detail::QuoteTimeText(all_) + " as " + detail::QuoteTimeText(kLayout) +
               ": cannot parse " + detail::QuoteTimeText(rest_) + " as " + detail::QuoteTimeText(elem));
    return false;
  }

  std::string_view all_;
  std::string_view rest_;
  Error err_;
};

}  // namespace

Result<Time> ParseRFC3339(std::string_view s, minutes* offset_out) {
  Parser p(s);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t ns = 0;
  minutes offset{0};
  bool ok = p.Digits(4, "2006", &year) && p.Literal('-', "-") && p.Digits(2, "01", &month) &&
            p.Literal('-', "-") && p.Digits(2, "02", &day) && p.Literal('T', "T") &&
            p.Digits(2, "15", &hour) && p.Literal(':', ":") && p.Digits(2, "04", &minute) &&
            p.Literal(':', ":") && p.Digits(2, "05", &second) && p.Fraction(&ns) && p.Offset(&offset) &&
            p.Done();
  if (ok) {
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                    std::chrono::day(day)};
    // The month goes first because ymd.ok() also fails on a bad month, which would then be
    // reported as the day. A second of 60 is refused.
    if (month < 1 || month > 12) ok = p.Range("month");
    else if (!ymd.ok()) ok = p.Range("day");
    else if (hour > 23) ok = p.Range("hour");
    else if (minute > 59) ok = p.Range("minute");
    else if (second > 59) ok = p.Range("second");
    if (ok) {
      // Whole seconds first: the day count alone fits, nanoseconds may not.
      int64_t secs = std::chrono::duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() +
                     hour * 3600 + minute * 60 + second - offset.count() * 60;
      // 9223372036854775807 / 1000000000 - 1 is 9223372035. With the largest fraction that makes
      // 9223372035999999999 ns, which still fits in int64.
      constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
      if (secs > kLimit || secs < -kLimit) {
        ok = p.Range("time");
      } else {
        if (offset_out) *offset_out = offset;
        // The fraction counts forward before the epoch too: -1 s plus 999999999 ns is -1 ns.
        return Time(std::chrono::duration_cast<Time::duration>(seconds(secs) + nanoseconds(ns)));
      }
    }
  }
  return p.error();
}

}  // namespace base
