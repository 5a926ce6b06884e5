// Scanner: checks the syntax of one JSON value fed in pieces, and finds where
// it ends (the streaming Decoder feeds it each read). Error texts are those
// of Go's encoding/json scanner.
//
//   Scanner s;
//   auto p = s.Scan(data, n);   // kMore: feed more; kDone: value ends at p.used
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base::json {

// JSON's own white space: narrower than base::IsSpace (no \v or \f).
constexpr bool IsJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Scanner {
 public:
  enum class Status { kMore, kDone, kError };
  struct Progress {
    size_t used;  // bytes of this piece that belong to the value (and space before it)
    Status status;
  };

  // Continues with the next piece of input. After kDone the value ended
  // after p[used - 1]; after kError error() tells why.
  Progress Scan(const char* p, size_t n);
  Progress Scan(std::string_view s) { return Scan(s.data(), s.size()); }
  // The input ended: kDone when a whole value was read (a number ends here),
  // kError otherwise ("unexpected end of JSON input").
  Status End();
  // True once a byte of the value (not space) was seen.
  bool started() const { return state_ != kBeginTop; }
  // A SyntaxError with the offset of the failing byte.
  const Error& error() const { return err_; }
  void Reset();

 private:
  enum State : uint8_t {
    kBeginTop, kBeginValue, kBeginValueOrEmptyArray, kBeginStringOrEmptyObject, kBeginString,
    kEndValue, kInString, kInStringEsc, kInStringEscU1, kInStringEscU2, kInStringEscU3, kInStringEscU4,
    kNeg, kZero, kDigits, kDot, kDot0, kExp, kExpSign, kExp0,
    kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kDoneState, kErrorState,
  };
  enum Container : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // One byte; returns false when it is not part of the value (after a number
  // at the top level) or on error.
  bool Step(unsigned char c);
  bool BeginValue(unsigned char c);
  bool EndValue(unsigned char c);
  bool Push(unsigned char c, Container k);
  bool Fail(unsigned char c, std::string_view context);
  bool Literal(unsigned char c, char want, State next, const char* word);

  State state_ = kBeginTop;
  std::vector<Container> stack_;
  int64_t bytes_ = 0;
  Error err_;
};

// Checks that data is exactly one JSON value with optional space around it.
// Returns a SyntaxError otherwise.
[[nodiscard]] Error Validate(std::string_view data);

// Go's quoting of a byte in scanner messages: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c);

}  // namespace base::json
