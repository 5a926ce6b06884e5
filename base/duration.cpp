/*
 * Turns nanosecond durations into compact text and reads such text back. Formatting fills a small
 * buffer from its end towards its start, so the smallest unit is written first and the index w
 * marks where the text begins. Parsing eats a string_view from the front, one number and unit at a
 * time, and sums an unsigned magnitude; the sign comes last. Unsigned arithmetic is needed because
 * the lowest int64_t has the magnitude 2^63, which int64_t cannot hold.
 */
#include "base/duration.h"

#include <cstdint>

namespace base {

namespace detail {
// Reading bytes as unsigned char keeps the table index in 0..15: 0xc2 gives the digits c and 2.
std::string QuoteTimeText(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}
}  // namespace detail

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of w; returns v / 10^prec.
uint64_t FormatFrac(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come lowest first, so print stays false over trailing zeros: 1500000000 with prec 9
    // skips eight zeros, writes 5 and the point, and returns 1.
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FormatInt(char* buf, int* w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr uint64_t kSecond = 1000000000ULL;

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation keeps the minimum value exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  // prec is the count of decimal digits between a nanosecond and the chosen unit: 1200000 takes
  // prec 6 and becomes "1.2ms".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, &w, u, prec);
    FormatInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FormatFrac(buf, &w, u, 9);
    // For 90 minutes u is 5400 here: seconds 0, minutes 90 % 60 = 30, hours 1, which reads
    // forwards as "1h30m0s".
    FormatInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, &w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

constexpr uint64_t kMaxMagnitude = 1ULL << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Testing before multiplying prevents a wrap: at the limit, 922337203685477580 * 10 + 9 still
    // fits in 64 bits, and the second test refuses it.
    if (*x > kMaxMagnitude / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (*x > kMaxMagnitude) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past 64-bit precision are read
// and dropped.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Dropped digits must still be consumed, or the caller would find a digit where the unit
    // should start.
    if (overflow) continue;
    if (*x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

bool UnitOf(std::string_view u, uint64_t* unit) {
  struct Entry {
    std::string_view name;
    uint64_t ns;
  };
  static const Entry units[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", kSecond},
      {"m", 60 * kSecond},
      {"h", 3600 * kSecond},
  };
  for (const auto& e : units) {
    if (e.name == u) {
      *unit = e.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return New("time: invalid duration " + detail::QuoteTimeText(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(&s, &v)) return invalid();
    // The size tells whether digits were read, which v cannot: "0.5s" and ".5s" both leave v at 0.
    bool pre = s.size() != before;

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    // The unit runs up to the next digit or point, so "1 s" yields the name " s".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return New("time: missing unit in duration " + detail::QuoteTimeText(orig));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(name, &unit)) {
      return New("time: unknown unit " + detail::QuoteTimeText(name) + " in duration " +
                 detail::QuoteTimeText(orig));
    }
    // Dividing the limit avoids a wrapping product: at most 2562047 whole hours fit, so "3000000h"
    // is refused.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of an hour is below
      // 3.6e12 nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    // total never exceeds 2^63, so this subtraction cannot wrap.
    if (v > kMaxMagnitude - total) return invalid();
    total += v;
  }
  // A total of 2^63 is valid when negative, as the lowest int64_t; a positive one must stay one
  // below.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
