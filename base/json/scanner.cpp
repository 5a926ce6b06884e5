/*
 * Checks JSON syntax with a state machine that takes one byte at a time and builds no values. Scan
 * passes bytes to Step, which acts on state_, while stack_ holds an entry for each open container
 * and decides what may follow a finished value. Both survive between Scan calls, so a value may be
 * cut at any byte. A finished value or an error then holds until Reset. When the input runs out on
 * kMore, End must be called, because a number at the top level has no closing byte of its own.
 * Validate does all this for a complete text.
 */
#include "base/json/scanner.h"

#include "base/json/errors.h"

namespace base::json {

namespace {

// The decoders recurse once per level, and a peer's answer must not be able
// to run a task off the end of its stack: 1000 levels fit in well under 1 MB
// in any build, and no engine or cloud answer comes near it.
constexpr size_t kMaxDepth = 1000;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// A byte from 0x80 up is shown as the character of that number, not as a piece of a UTF-8
// sequence, so the message stays valid UTF-8 even when the input is not.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char* hex = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      // Two hex digits are written, high half first: 0x01 gives '\x01'.
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0xa0 || c == 0xad) {
        // The byte stands for the rune of the same value; these are not printable.
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        // Two-byte UTF-8 form: 0xe9 becomes 0xc3 (0xc0 | 3) and 0xa9 (0x80 | 0x29).
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  out += '\'';
  return out;
}

// The way out of kDoneState and kErrorState. Without it a finished scanner answers kDone with 0
// bytes used to further input.
void Scanner::Reset() {
  state_ = kBeginTop;
  stack_.clear();
  bytes_ = 0;
  err_ = Error();
}

// Returns false so that callers can end with "return Fail(...)". Scan has already counted c in
// bytes_, so the offset is that of c counted from 1: for "x" it is 1.
bool Scanner::Fail(unsigned char c, std::string_view context) {
  std::string msg = "invalid character " + QuoteChar(c) + " " + std::string(context);
  err_ = Make<SyntaxError>(std::move(msg), bytes_);
  state_ = kErrorState;
  return false;
}

bool Scanner::Push(unsigned char c, Container k) {
  stack_.push_back(k);
  // Tested after the push, so 1000 open containers pass and the bracket that opens number 1001
  // fails.
  if (stack_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
  return true;
}

// Space leaves state_ alone, which keeps started() false while only leading space has been seen.
bool Scanner::BeginValue(unsigned char c) {
  if (IsJSONSpace(c)) return true;
  switch (c) {
    case '{':
      // Set before Push, because a Push beyond the depth limit moves state_ to kErrorState and
      // that must be the last word.
      state_ = kBeginStringOrEmptyObject;
      return Push(c, kObjectKey);
    case '[':
      state_ = kBeginValueOrEmptyArray;
      return Push(c, kArrayValue);
    case '"': state_ = kInString; return true;
    case '-': state_ = kNeg; return true;
    // Zero has a state apart from the other digits since no digit may follow a leading 0.
    case '0': state_ = kZero; return true;
    case 't': state_ = kT; return true;
    case 'f': state_ = kF; return true;
    case 'n': state_ = kN; return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = kDigits;
        return true;
      }
      return Fail(c, "looking for beginning of value");
  }
}

// Called with the byte after a complete value inside a container.
bool Scanner::EndValue(unsigned char c) {
  if (stack_.empty()) {
    state_ = kDoneState;
    return true;
  }
  // Set before the space test because a number arrives here still in its digit state. In "[1 2]"
  // the space must end the 1, or the 2 would be read as one more digit of it.
  state_ = kEndValue;
  if (IsJSONSpace(c)) return true;
  // The top entry alternates within an object: kObjectKey until ':', kObjectValue until ',', then
  // kObjectKey again. An array keeps kArrayValue throughout.
  switch (stack_.back()) {
    case kObjectKey:
      if (c == ':') {
        stack_.back() = kObjectValue;
        state_ = kBeginValue;
        return true;
      }
      return Fail(c, "after object key");
    case kObjectValue:
      if (c == ',') {
        stack_.back() = kObjectKey;
        // Not kBeginStringOrEmptyObject: after a comma a key must come, so {"a":1,} fails at the
        // brace.
        state_ = kBeginString;
        return true;
      }
      if (c == '}') {
        stack_.pop_back();
        state_ = stack_.empty() ? kDoneState : kEndValue;
        return true;
      }
      return Fail(c, "after object key:value pair");
    case kArrayValue:
      if (c == ',') {
        // Likewise kBeginValue does not take ']', so "[1,]" fails.
        state_ = kBeginValue;
        return true;
      }
      if (c == ']') {
        stack_.pop_back();
        state_ = stack_.empty() ? kDoneState : kEndValue;
        return true;
      }
      return Fail(c, "after array element");
  }
  return true;
}

// Matches one letter of a word. The callers for a last letter pass their current state as next,
// and then call complete() to set the real one.
bool Scanner::Literal(unsigned char c, char want, State next, const char* word) {
  if (c == want) {
    state_ = next;
    return true;
  }
  return Fail(c, std::string("in literal ") + word + " (expecting '" + want + "')");
}

bool Scanner::Step(unsigned char c) {
  // A value just completed: the container (if any) takes over.
  auto complete = [this] { state_ = stack_.empty() ? kDoneState : kEndValue; };
  // The byte after a number: not part of it.
  auto after_number = [this](unsigned char c) {
    // At the top level the byte is refused: false together with kDoneState tells Scan that the
    // value ended before it. In a container the same byte may be the comma or bracket that comes
    // next, so EndValue must handle it.
    if (stack_.empty()) {
      state_ = kDoneState;
      return false;
    }
    return EndValue(c);
  };
  switch (state_) {
    case kBeginTop:
    case kBeginValue:
      return BeginValue(c);
    case kBeginValueOrEmptyArray:
      if (IsJSONSpace(c)) return true;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case kBeginStringOrEmptyObject:
      if (IsJSONSpace(c)) return true;
      if (c == '}') {
        // '{' pushed kObjectKey, for which EndValue accepts only ':'. Posing as a finished pair
        // lets '}' close the empty object.
        stack_.back() = kObjectValue;
        return EndValue(c);
      }
      [[fallthrough]];
    case kBeginString:
      if (IsJSONSpace(c)) return true;
      if (c == '"') {
        state_ = kInString;
        return true;
      }
      return Fail(c, "looking for beginning of object key string");
    case kEndValue:
      return EndValue(c);
    case kInString:
      if (c == '"') {
        complete();
        return true;
      }
      if (c == '\\') {
        state_ = kInStringEsc;
        return true;
      }
      if (c < 0x20) return Fail(c, "in string literal");
      return true;
    case kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = kInString;
          return true;
        case 'u':
          state_ = kInStringEscU1;
          return true;
      }
      return Fail(c, "in string escape code");
    case kInStringEscU1:
    case kInStringEscU2:
    case kInStringEscU3:
    case kInStringEscU4:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      // Adding 1 relies on kInStringEscU1 to kInStringEscU4 standing in a row in the enum.
      state_ = state_ == kInStringEscU4 ? kInString : static_cast<State>(state_ + 1);
      return true;
    case kNeg:
      if (c == '0') {
        state_ = kZero;
        return true;
      }
      if (c >= '1' && c <= '9') {
        state_ = kDigits;
        return true;
      }
      return Fail(c, "in numeric literal");
    case kDigits:
      if (IsDigit(c)) return true;
      [[fallthrough]];
    // No digit is accepted here. For "01" the value ends after the 0 and Validate then reports the
    // 1; in "[01]" EndValue reports it.
    case kZero:
      if (c == '.') {
        state_ = kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = kExp;
        return true;
      }
      return after_number(c);
    case kDot:
      if (IsDigit(c)) {
        state_ = kDot0;
        return true;
      }
      return Fail(c, "after decimal point in numeric literal");
    case kDot0:
      if (IsDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = kExp;
        return true;
      }
      return after_number(c);
    case kExp:
      if (c == '+' || c == '-') {
        state_ = kExpSign;
        return true;
      }
      // The sign is optional, but kExpSign accepts no second one and still wants a digit.
      [[fallthrough]];
    case kExpSign:
      if (IsDigit(c)) {
        state_ = kExp0;
        return true;
      }
      return Fail(c, "in exponent of numeric literal");
    case kExp0:
      if (IsDigit(c)) return true;
      return after_number(c);
    case kT: return Literal(c, 'r', kTr, "true");
    case kTr: return Literal(c, 'u', kTru, "true");
    case kTru:
      if (!Literal(c, 'e', kTru, "true")) return false;
      complete();
      return true;
    case kF: return Literal(c, 'a', kFa, "false");
    case kFa: return Literal(c, 'l', kFal, "false");
    case kFal: return Literal(c, 's', kFals, "false");
    case kFals:
      if (!Literal(c, 'e', kFals, "false")) return false;
      complete();
      return true;
    case kN: return Literal(c, 'u', kNu, "null");
    case kNu: return Literal(c, 'l', kNul, "null");
    case kNul:
      if (!Literal(c, 'l', kNul, "null")) return false;
      complete();
      return true;
    case kDoneState:
    case kErrorState:
      return false;
  }
  return false;
}

Scanner::Progress Scanner::Scan(const char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // A value that closed itself with the previous byte ends here, before the next byte is read:
    // "{}x" returns 2 bytes used.
    if (state_ == kDoneState) return {i, Status::kDone};
    if (state_ == kErrorState) return {i, Status::kError};
    if (state_ == kInString) {
      // Most bytes of a document are inside strings: skip the plain ones.
      size_t j = i;
      while (j < n) {
        auto d = static_cast<unsigned char>(p[j]);
        // These are the bytes that Step acts on in kInString, and the two must agree. Bytes from
        // 0x80 up pass without a UTF-8 check.
        if (d == '"' || d == '\\' || d < 0x20) break;
        ++j;
      }
      bytes_ += static_cast<int64_t>(j - i);
      i = j;
      if (i == n) break;
    }
    // Counted before Step so that an error offset includes the failing byte.
    ++bytes_;
    if (!Step(static_cast<unsigned char>(p[i]))) {
      if (state_ == kDoneState) {
        --bytes_;  // the byte after a top-level number is not the value's
        return {i, Status::kDone};
      }
      return {i, Status::kError};
    }
    ++i;
  }
  // The value closed on the last byte of the piece. A top-level number gives kMore instead, since
  // more digits could follow.
  if (state_ == kDoneState) return {n, Status::kDone};
  return {n, Status::kMore};
}

Scanner::Status Scanner::End() {
  switch (state_) {
    case kDoneState:
      return Status::kDone;
    // The states in which a number is complete. After "-", "1." or "1e+" a digit is still due, so
    // those end in an error, as does a number inside an open container.
    case kZero:
    case kDigits:
    case kDot0:
    case kExp0:
      if (stack_.empty()) {
        state_ = kDoneState;
        return Status::kDone;
      }
      break;
    case kErrorState:
      return Status::kError;
    default:
      break;
  }
  err_ = Make<SyntaxError>("unexpected end of JSON input", bytes_);
  state_ = kErrorState;
  return Status::kError;
}

// kMore covers both a bare number such as "42" and a text cut short; End tells them apart.
Error Validate(std::string_view data) {
  Scanner s;
  auto p = s.Scan(data);
  if (p.status == Scanner::Status::kError) return s.error();
  if (p.status == Scanner::Status::kMore) {
    if (s.End() == Scanner::Status::kError) return s.error();
    return Error();
  }
  // Scan stops at the end of the first value, so the rest is checked here. For "1 2" it used 1
  // byte, the space passes, and the 2 is reported at offset 3, counted from 1 as in Fail.
  for (size_t i = p.used; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (!IsJSONSpace(c)) {
      return Make<SyntaxError>("invalid character " + QuoteChar(c) + " after top-level value",
                               static_cast<int64_t>(i + 1));
    }
  }
  return Error();
}

}  // namespace base::json
