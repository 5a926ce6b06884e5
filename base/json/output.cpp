/*
 * Builds JSON text by appending to buf_ as the codecs hand over values, keys and brackets in
 * document order. Writers of values and keys call Separate before their text and then set
 * need_comma_: true after a finished value, false after an opening bracket or a key. Errors do not
 * stop the writing; Fail keeps the first in err_, and Marshal checks it before it takes the text.
 */
#include "base/json/output.h"

#include <charconv>
#include <cmath>

#include "base/json/errors.h"
#include "base/json/scanner.h"
#include "base/json/text.h"
#include "base/strings.h"
#include "base/json/value.h"

namespace base::json {

namespace {

const char kHex[] = "0123456789abcdef";

// JSON number syntax: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero must stand alone: for 01 the scan stops behind the 0, and the final i == n test
  // refuses it.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  out->reserve(out->size() + s.size() + 2);
  *out += '"';
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  // start marks the first byte not yet written. Plain bytes only move i, and the run from start to
  // i is appended in one piece when an escape interrupts it or the text ends.
  size_t n = s.size(), start = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          *out += "\\u00";
          *out += kHex[c >> 4];
          *out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    uint32_t r;
    size_t size = DecodeUTF8(p + i, n - i, &r);
    // Size 1 means a bad byte, which is replaced and stepped over alone. A genuine U+FFFD takes
    // three bytes and stays in the run.
    if (r == kRuneError && size == 1) {
      out->append(s.data() + start, i - start);
      *out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; Go escapes them.
    if (r == 0x2028 || r == 0x2029) {
      out->append(s.data() + start, i - start);
      *out += "\\u202";
      *out += kHex[r & 15];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out->append(s.data() + start, n - start);
  *out += '"';
}

std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double abs = std::fabs(v);
  bool exp = false;
  // Zero is left in fixed form, as it would otherwise fall below the lower limit and print with an
  // exponent.
  if (abs != 0) {
    // With 32 bits both the limits and the digits are those of float, so 0.1f prints as 0.1 and
    // not as 0.10000000149011612.
    if (bits == 32) {
      float f = static_cast<float>(abs);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  char buf[64];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                        : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string out(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as Go writes it.
    size_t n = out.size();
    // to_chars writes at least two exponent digits. 1e-07 loses its zero, while e-10 has no zero
    // to lose and e+21 is not matched.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void Output::Null() {
  Separate();
  buf_ += "null";
  need_comma_ = true;
}

void Output::Bool(bool v) {
  Separate();
  buf_ += v ? "true" : "false";
  need_comma_ = true;
}

void Output::Int(int64_t v) {
  Separate();
  // Large enough for the longest value, -9223372036854775808, which has 20 characters. to_chars
  // adds no terminator, so the append goes by r.ptr.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf_.append(b, r.ptr);
  need_comma_ = true;
}

void Output::Uint(uint64_t v) {
  Separate();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf_.append(b, r.ptr);
  need_comma_ = true;
}

void Output::Double(double v) {
  // Fail only records the error. The text is still appended, but Marshal then returns the error
  // instead of it.
  if (!std::isfinite(v)) Fail(Make<UnsupportedValueError>(FormatFloat(v, 64)));
  Separate();
  buf_ += FormatFloat(v, 64);
  need_comma_ = true;
}

void Output::Float(float v) {
  if (!std::isfinite(v)) Fail(Make<UnsupportedValueError>(FormatFloat(v, 32)));
  Separate();
  buf_ += FormatFloat(v, 32);
  need_comma_ = true;
}

void Output::String(std::string_view v) {
  Separate();
  AppendQuoted(&buf_, v, escape_html_);
  need_comma_ = true;
}

void Output::Number(std::string_view literal) {
  if (literal == "NaN" || literal == "+Inf" || literal == "-Inf") {
    Fail(Make<UnsupportedValueError>(std::string(literal)));
  } else if (!IsNumberLiteral(literal)) {
    Fail(Errorf("json: invalid number literal {}", Quote(literal)));
  }
  // The literal is written as it stands, so 1.0 stays 1.0 and long numbers keep their digits.
  Separate();
  buf_ += literal;
  need_comma_ = true;
}

void Output::Raw(std::string_view json) {
  Separate();
  if (auto err = Validate(json)) {
    Fail(Wrap(err, "json: invalid raw value"));
    buf_ += json;
  } else {
    // Space between tokens would break one-value-per-line streams.
    AppendCompact(&buf_, json);
  }
  need_comma_ = true;
}

void Output::WriteValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: Null(); break;
    case Value::Type::kBool: Bool(v.AsBool()); break;
    case Value::Type::kNumber: Number(v.NumberLiteral()); break;
    case Value::Type::kString: String(v.AsString()); break;
    case Value::Type::kArray:
      BeginArray();
      for (const auto& e : v.AsArray()) WriteValue(e);
      EndArray();
      break;
    case Value::Type::kObject:
      BeginObject();
      for (const auto& [k, e] : v.AsObject()) {
        Key(k);
        WriteValue(e);
      }
      EndObject();
      break;
  }
}

void Output::BeginObject() {
  Separate();
  buf_ += '{';
  need_comma_ = false;
}

void Output::Key(std::string_view key) {
  Separate();
  AppendQuoted(&buf_, key, escape_html_);
  buf_ += ':';
  // The member's value follows the colon directly, so no comma is due before it.
  need_comma_ = false;
}

// Takes a key that already has its quotes and escapes. It is copied unchanged, so escape_html_ has
// no effect on it.
void Output::QuotedKey(std::string_view quoted) {
  Separate();
  buf_ += quoted;
  buf_ += ':';
  need_comma_ = false;
}

void Output::EndObject() {
  // Separate is not called here, since need_comma_ is still true from the last member and no comma
  // may precede the brace.
  buf_ += '}';
  need_comma_ = true;
}

void Output::BeginArray() {
  Separate();
  buf_ += '[';
  need_comma_ = false;
}

void Output::EndArray() {
  buf_ += ']';
  need_comma_ = true;
}

void Output::Fail(Error err) {
  // Later errors are dropped, so the one reported is the first in document order.
  if (!err_) err_ = std::move(err);
}

}  // namespace base::json
