#include "engine/registry/canonical_json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace engine::registry {

namespace {

base::Error SyntaxError(std::string_view fn, std::string_view text, bool range) {
  return base::Errorf("strconv.{}: parsing {}: {}", fn, base::Quote(text),
                      range ? "value out of range" : "invalid syntax");
}

}  // namespace

base::Result<double> Number::Float64() const {
  // strtod also takes hexadecimal floats, "inf" and "nan"; JSON numbers
  // never hold those, but the text might, so check the grammar first.
  const std::string& s = text_;
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa = digits() || mantissa;
  }
  if (mantissa && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) mantissa = false;
  }
  if (!mantissa || i != s.size()) return SyntaxError("ParseFloat", s, false);
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return SyntaxError("ParseFloat", s, true);
  return v;
}

base::Result<int64_t> Number::Int64() const {
  const std::string& s = text_;
  std::string_view digits = s;
  // from_chars takes a "-" but no "+"; one sign either way.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return SyntaxError("ParseInt", s, false);
  }
  if (digits.empty()) return SyntaxError("ParseInt", s, false);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return SyntaxError("ParseInt", s, true);
  if (ec != std::errc() || end != digits.data() + digits.size()) return SyntaxError("ParseInt", s, false);
  return v;
}

std::string FormatFloatG(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back, from the scientific form
  // "d.ddde[+-]x"; then the layout of Go's %g for the shortest precision.
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool neg = !sci.empty() && sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digs;
  for (char c : sci.substr(0, e))
    if (c != '.') digs += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (digs == "0") exp = 0;
  while (digs.size() > 1 && digs.back() == '0') digs.pop_back();

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digs[0];
    if (digs.size() > 1) out += "." + digs.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Fixed: the point sits after exp+1 digits.
  int dp = exp + 1;
  if (dp <= 0) {
    out += "0." + std::string(-dp, '0') + digs;
  } else if (static_cast<size_t>(dp) >= digs.size()) {
    out += digs + std::string(dp - digs.size(), '0');
  } else {
    out += digs.substr(0, dp) + "." + digs.substr(dp);
  }
  return out;
}

base::Result<std::string> EncodeFloat(double f, int bits, bool canonical, bool quoted) {
  if (bits == 32) f = static_cast<float>(f);
  if (std::isinf(f) || std::isnan(f) || (canonical && std::floor(f) != f))
    return base::Make<UnsupportedValueError>(FormatFloatG(f, bits));
  std::string text;
  if (!canonical) {
    text = FormatFloatG(f, bits);
  } else if (f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    // Beyond int64 the conversion gives the lowest value, as on the
    // peers' platforms, rather than undefined behaviour.
    text = "-9223372036854775808";
  } else {
    text = std::to_string(static_cast<int64_t>(f));
  }
  return quoted ? "\"" + text + "\"" : text;
}

}  // namespace engine::registry
