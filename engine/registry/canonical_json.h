// The number rules of the canonical JSON form that signed registry
// documents use: numbers kept as their text, and floating-point values
// written as integers only (a fraction, NaN or an infinity cannot be
// written canonically).
//
//   registry::Number n("42");
//   auto i = n.Int64();                                         // 42
//   auto text = registry::EncodeFloat(3.0, 64, /*canonical=*/true);   // "3"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace engine::registry {

// A JSON number as the text it was written with.
class Number {
 public:
  Number() = default;
  explicit Number(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // The text as a 64-bit float. Fails with `strconv.ParseFloat: parsing
  // "<text>": invalid syntax` (or "value out of range").
  [[nodiscard]] base::Result<double> Float64() const;
  // The text as a base-10 64-bit integer. Fails as Float64, with ParseInt.
  [[nodiscard]] base::Result<int64_t> Int64() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  std::string text_;
};

// A value that JSON cannot hold: "json: unsupported value: <Str>".
class UnsupportedValueError : public base::ErrorNode {
 public:
  explicit UnsupportedValueError(std::string str) : Str(std::move(str)) {}
  std::string Text() const override { return "json: unsupported value: " + Str; }

  std::string Str;  // the value, as FormatFloatG writes it
};

// f in the shortest general notation that reads back to the same value at
// bits (32 or 64) precision: "2.5", "1e+21", "1e-07", "NaN", "+Inf".
std::string FormatFloatG(double f, int bits);

// f as the encoder of bits (32 or 64) writes it: in canonical mode as a
// base-10 integer, else in FormatFloatG's notation; between double quotes
// when quoted. Fails with UnsupportedValueError for NaN, infinities and, in
// canonical mode, values with a fractional part.
[[nodiscard]] base::Result<std::string> EncodeFloat(double f, int bits, bool canonical, bool quoted = false);

}  // namespace engine::registry
