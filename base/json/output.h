// Output: writes compact JSON text the way Go's encoding/json does (string
// escapes, number forms). Codecs call it token by token; commas and colons
// are placed by the Output.
//
//   Output out;
//   out.BeginObject(); out.Key("a"); out.Int(1); out.EndObject();
//   out.str() == R"({"a":1})"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base::json {

class Value;

class Output {
 public:
  // escape_html: write <, > and & as \u003c, \u003e, \u0026 (Go's default).
  explicit Output(bool escape_html = true) : escape_html_(escape_html) {}

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities fail with UnsupportedValueError.
  void Double(double v);
  void Float(float v);
  // Escapes as Go does; invalid UTF-8 becomes \ufffd.
  void String(std::string_view v);
  // A number given as its text; fails unless it is a JSON number.
  void Number(std::string_view literal);
  // A whole JSON value written as it is, but for the space between its
  // tokens; fails unless it is valid JSON.
  void Raw(std::string_view json);
  void WriteValue(const Value& v);

  void BeginObject();
  void Key(std::string_view key);
  // A key already written as a quoted, escaped JSON string.
  void QuotedKey(std::string_view quoted);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Records a failure; the first one is kept and the output is then void.
  void Fail(Error err);
  const Error& error() const { return err_; }
  bool escape_html() const { return escape_html_; }

  const std::string& str() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  void Separate() {
    if (need_comma_) buf_ += ',';
  }

  std::string buf_;
  bool escape_html_;
  bool need_comma_ = false;
  Error err_;
};

// Appends s as a quoted JSON string, escaped as Go does.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html);
// Go's text of a float of 64 or 32 bits: shortest form, exponent only below
// 1e-6 or from 1e21 ("1e+21", "1e-7", "0.000001", "100"). NaN and the
// infinities give "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, int bits);

}  // namespace base::json
