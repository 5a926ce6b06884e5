/*
 * Moves a single cursor, pos_, forward through a checked JSON text as the codecs ask for values in
 * the order they appear. A reader looks at the next byte to learn the kind, then stores the value
 * or steps over it. BeginObject and BeginArray push an entry on first_, and NextKey and
 * NextElement pop it at the closing bracket. The first value that does not fit is remembered in
 * saved_ while reading goes on, calls out of order end in Misuse, and Finish turns this state into
 * the result.
 */
#include "base/json/input.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/errors.h"
#include "base/strings.h"
#include "base/json/value.h"

namespace base::json {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rune of a \uXXXX escape at s[i], or -1.
int32_t U4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = Hex(s[k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Decodes the inside of a JSON string as Go does: invalid UTF-8 and lone
// surrogates become U+FFFD.
void Unquote(std::string_view s, std::string* out) {
  // Text without escapes or bytes from 0x80 up is copied in one go; otherwise the loop below
  // starts behind the plain prefix. Both paths assign, so earlier contents of *out are replaced.
  size_t i = 0;
  while (i < s.size() && s[i] != '\\' && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) {
    out->assign(s);
    return;
  }
  out->assign(s.substr(0, i));
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      switch (e) {
        case '"': case '\\': case '/': *out += e; i += 2; continue;
        case 'b': *out += '\b'; i += 2; continue;
        case 'f': *out += '\f'; i += 2; continue;
        case 'n': *out += '\n'; i += 2; continue;
        case 'r': *out += '\r'; i += 2; continue;
        case 't': *out += '\t'; i += 2; continue;
        case 'u': {
          int32_t r = U4(s, i);
          if (r < 0) {  // cannot pass Validate
            AppendUTF8(out, kRuneError);
            i += 2;
            continue;
          }
          i += 6;
          if (r >= 0xd800 && r < 0xe000) {
            int32_t r2 = U4(s, i);
            if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
              AppendUTF8(out, 0x10000 + ((uint32_t(r) - 0xd800) << 10) + (uint32_t(r2) - 0xdc00));
              i += 6;
              continue;
            }
            r = kRuneError;
          }
          AppendUTF8(out, static_cast<uint32_t>(r));
          continue;
        }
        default:
          break;
      }
    }
    if (c < 0x80) {
      *out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t r;
    size_t size = DecodeUTF8(p + i, s.size() - i, &r);
    // Size 1 tells a bad byte from a U+FFFD really present in the text, which takes three bytes
    // and is copied unchanged.
    if (r == kRuneError && size == 1) {
      AppendUTF8(out, kRuneError);
    } else {
      out->append(s.data() + i, size);
    }
    i += size;
  }
}

// True when a number literal that did not fit a double is tiny rather than
// huge (Go reads those as zero).
bool Underflows(std::string_view lit) {
  // Treats the number as 0.d... times ten to the power mag + exp, d being the first nonzero digit.
  // 1e-400 has mag 1 and exp -400, so the sum is -399 and the result true; 1e400 gives 401 and
  // false; 0.001 has mag -2. The literal is known to be out of range, so the side of 1 it lies on
  // decides.
  size_t i = 0, n = lit.size();
  if (i < n && lit[i] == '-') ++i;
  int64_t mag = 0;
  bool found = false;
  int64_t int_digits = 0;
  for (; i < n && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (!found && lit[i] != '0') {
      found = true;
      mag = -int_digits;  // adjusted below once the count of digits is known
    }
    ++int_digits;
  }
  if (found) mag += int_digits;
  if (i < n && lit[i] == '.') {
    ++i;
    int64_t k = 0;
    for (; i < n && lit[i] >= '0' && lit[i] <= '9'; ++i, ++k) {
      if (!found && lit[i] != '0') {
        found = true;
        mag = -k;
      }
    }
  }
  int64_t exp = 0;
  if (i < n && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < n && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      // Digits are dropped once exp reaches 1000000000, so a long exponent cannot overflow
      // int64_t.
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return found && mag + exp <= 0;
}

}  // namespace

std::string UnmarshalTypeError::Text() const {
  if (!record.empty() || !field.empty())
    return "json: cannot unmarshal " + value + " into struct field " + record + "." + field + " of type " + type;
  return "json: cannot unmarshal " + value + " into value of type " + type;
}

// The first byte is enough because the text has passed Validate. Peek skips space, so pos_ is then
// at the value itself, which ReadBool and ReadString rely on.
Input::Kind Input::Next() {
  switch (Peek()) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    case '\0': return Kind::kEnd;
    default: return Kind::kNumber;
  }
}

bool Input::ConsumeNull() {
  if (Next() != Kind::kNull) return false;
  pos_ = std::min(pos_ + 4, text_.size());
  return true;
}

std::string Input::KindName() {
  switch (Next()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kEnd: break;
  }
  return "end of input";
}

// Makes the loops of the codecs end after a call out of order: with pos_ at the end Next gives
// kEnd, and with first_ empty NextKey and NextElement return false. Finish reports misused_ ahead
// of a saved mismatch.
void Input::Misuse() {
  misused_ = true;
  pos_ = text_.size();
  first_.clear();
}

void Input::SkipString() {
  ++pos_;  // opening quote
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '\\') {
      // Jumps over the escaped character too, so an escaped quote does not end the string. This
      // may overshoot the end, hence the clamp after the loop.
      pos_ += 2;
    } else {
      ++pos_;
      if (c == '"') break;
    }
  }
  if (pos_ > text_.size()) pos_ = text_.size();
}

std::string_view Input::NumberText() {
  size_t start = pos_;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
    ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

void Input::Skip() {
  switch (Peek()) {
    case '\0':
      return;
    case '"':
      SkipString();
      return;
    case 't':
    case 'n':
      pos_ = std::min(pos_ + 4, text_.size());
      return;
    case 'f':
      pos_ = std::min(pos_ + 5, text_.size());
      return;
    case '[':
    case '{': {
      // One counter serves both bracket kinds, as Validate has matched them. Strings are stepped
      // over whole, so the inner bracket of ["]"] is not counted.
      int depth = 0;
      while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == '"') {
          SkipString();
          continue;
        }
        ++pos_;
        if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) return;
        }
      }
      return;
    }
    default:
      NumberText();
      return;
  }
}

std::string_view Input::ReadRaw() {
  SkipSpace();
  size_t start = pos_;
  Skip();
  return text_.substr(start, pos_ - start);
}

void Input::Mismatch(std::string_view type) {
  if (misused_) return;
  // The kind is taken and the error saved before Skip, while the cursor is still at the value, so
  // the error's offset is that of its first byte.
  std::string kind = KindName();
  Mismatch(std::move(kind), type);
  Skip();
}

// Skips nothing: the number readers call it with the literal already consumed. Keys are joined
// from the outermost in, so ports and PrivatePort give "ports.PrivatePort".
void Input::Mismatch(std::string value, std::string_view type) {
  if (misused_) return;
  std::string field;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) field += '.';
    field += fields_[i];
  }
  std::string record = records_.empty() ? std::string() : std::string(records_.back());
  SaveError(Make<UnmarshalTypeError>(std::move(value), std::string(type), std::move(record), std::move(field),
                                     offset()));
}

void Input::SaveError(Error err) {
  if (!saved_) saved_ = std::move(err);
}

// The stacks hold views, so the strings behind record and key must live until LeaveField.
// FieldScope pairs the two calls.
void Input::EnterField(std::string_view record, std::string_view key) {
  records_.push_back(record);
  fields_.push_back(key);
}

void Input::LeaveField() {
  if (!records_.empty()) records_.pop_back();
  if (!fields_.empty()) fields_.pop_back();
}

bool Input::ReadBool(bool* v, std::string_view type) {
  Kind k = Next();
  // ConsumeNull returns true here, so the null is consumed and the caller learns that nothing was
  // stored.
  if (k == Kind::kNull) return !ConsumeNull();
  if (k != Kind::kBool) {
    Mismatch(type);
    return false;
  }
  *v = text_[pos_] == 't';
  Skip();
  return true;
}

bool Input::ReadString(std::string* v, std::string_view type) {
  Kind k = Next();
  if (k == Kind::kNull) return !ConsumeNull();
  if (k != Kind::kString) {
    Mismatch(type);
    return false;
  }
  size_t start = pos_;
  SkipString();
  // Leaves out the closing quote: for "ab" at 0, pos_ is 4 and end is 3, so two bytes are
  // unquoted.
  size_t end = pos_ > start + 1 ? pos_ - 1 : start + 1;
  Unquote(text_.substr(start + 1, end - start - 1), v);
  return true;
}

bool Input::ReadNumber(std::string_view* literal, std::string_view type) {
  Kind k = Next();
  if (k == Kind::kNull) return !ConsumeNull();
  if (k != Kind::kNumber) {
    Mismatch(type);
    return false;
  }
  *literal = NumberText();
  return true;
}

bool Input::ReadInt(int64_t* v, int64_t min, int64_t max, std::string_view type) {
  std::string_view lit;
  if (!ReadNumber(&lit, type)) return false;
  int64_t x = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  // The pointer test demands that the whole literal is an integer: 1.5 and 1e3 stop at the dot or
  // the e and are refused. 300 with a max of 255 parses but fails the range test.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || x < min || x > max) {
    Mismatch("number " + std::string(lit), type);
    return false;
  }
  *v = x;
  return true;
}

bool Input::ReadUint(uint64_t* v, uint64_t max, std::string_view type) {
  std::string_view lit;
  if (!ReadNumber(&lit, type)) return false;
  uint64_t x = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  // For an unsigned type from_chars takes no minus sign, so -1 is a mismatch and does not wrap to
  // a large number.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || x > max) {
    Mismatch("number " + std::string(lit), type);
    return false;
  }
  *v = x;
  return true;
}

bool Input::ReadDouble(double* v, int bits, std::string_view type) {
  std::string_view lit;
  if (!ReadNumber(&lit, type)) return false;
  const char* end = lit.data() + lit.size();
  std::from_chars_result r;
  double x = 0;
  // Parsing as float applies the range of float: 1e39 is refused with 32 bits and accepted with
  // 64.
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(lit.data(), end, f);
    x = f;
  } else {
    r = std::from_chars(lit.data(), end, x);
  }
  // from_chars reports too small and too large alike, so Underflows tells them apart: 1e-400 is
  // stored as 0, 1e400 is a mismatch. The sign is kept, so -1e-400 gives -0.0.
  if (r.ec == std::errc::result_out_of_range && Underflows(lit)) {
    x = lit[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != end) {
    Mismatch("number " + std::string(lit), type);
    return false;
  }
  *v = x;
  return true;
}

void Input::ReadValue(Value* v) {
  switch (Next()) {
    case Kind::kNull:
      ConsumeNull();
      *v = Value();
      return;
    case Kind::kBool: {
      bool b = false;
      ReadBool(&b);
      *v = Value(b);
      return;
    }
    case Kind::kNumber:
      *v = Value::Number(std::string(NumberText()));
      return;
    case Kind::kString: {
      std::string s;
      ReadString(&s);
      *v = Value(std::move(s));
      return;
    }
    case Kind::kArray: {
      Value::Array arr;
      BeginArray("[]interface {}");
      while (NextElement()) {
        arr.emplace_back();
        ReadValue(&arr.back());
      }
      *v = Value(std::move(arr));
      return;
    }
    case Kind::kObject: {
      Value::Object obj;
      BeginObject("map[string]interface {}");
      std::string key;
      while (NextKey(&key)) {
        Value e;
        ReadValue(&e);
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        obj.insert_or_assign(key, std::move(e));
      }
      *v = Value(std::move(obj));
      return;
    }
    case Kind::kEnd:
      Misuse();
      return;
  }
}

bool Input::BeginObject(std::string_view type) {
  Kind k = Next();
  if (k == Kind::kNull) return !ConsumeNull();
  if (k != Kind::kObject) {
    Mismatch(type);
    return false;
  }
  ++pos_;
  // Marks that no comma is due before the first key. NextKey pops the entry at the closing brace,
  // so a codec that leaves its loop early makes Finish fail.
  first_.push_back(1);
  return true;
}

bool Input::NextKey(std::string* key) {
  if (first_.empty()) {
    Misuse();
    return false;
  }
  // The cursor must be behind the previous member's value. If the caller neither read nor skipped
  // it, the byte here is no comma or brace, and Misuse ends the loop.
  char c = Peek();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (c != ',') {
      Misuse();
      return false;
    }
    ++pos_;
    c = Peek();
  }
  first_.back() = 0;
  if (c != '"') {
    Misuse();
    return false;
  }
  size_t start = pos_;
  SkipString();
  if (pos_ < start + 2) {
    Misuse();
    return false;
  }
  Unquote(text_.substr(start + 1, pos_ - start - 2), key);
  if (Peek() != ':') {
    Misuse();
    return false;
  }
  ++pos_;
  return true;
}

bool Input::BeginArray(std::string_view type) {
  Kind k = Next();
  if (k == Kind::kNull) return !ConsumeNull();
  if (k != Kind::kArray) {
    Mismatch(type);
    return false;
  }
  ++pos_;
  first_.push_back(1);
  return true;
}

bool Input::NextElement() {
  if (first_.empty()) {
    Misuse();
    return false;
  }
  char c = Peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (c != ',') {
      Misuse();
      return false;
    }
    ++pos_;
  }
  first_.back() = 0;
  return true;
}

// A fatal error comes first, then a codec that lost its place, then the first saved mismatch.
// Trailing space is skipped so that it does not count as unread text.
Error Input::Finish(Error fatal) {
  if (fatal) return fatal;
  SkipSpace();
  if (misused_ || pos_ != text_.size() || !first_.empty())
    return New("json: a custom decoder did not read exactly one value");
  return saved_;
}

}  // namespace base::json
