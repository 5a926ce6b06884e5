// Input: reads a JSON text that has already passed Validate, value by value,
// for the codecs. A value of the wrong kind (or a number out of range) is
// skipped and remembered as an UnmarshalTypeError naming the field, and
// reading goes on, as Go's decoder does; the first such error is what
// Unmarshal returns. A null is consumed and leaves the target as it was.
//
//   std::string s;
//   if (!in.ReadString(&s)) return base::Error();   // null, or mismatch saved
//   if (!Parse(s, v)) return base::Errorf("bad mode {}", base::Quote(s));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base::json {

class Value;

class Input {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd };

  // text must be one valid JSON value (Unmarshal and Decoder check it).
  explicit Input(std::string_view text) : text_(text) {}

  // The kind of the next value, after any space.
  Kind Next();
  // Consumes a null and returns true, or returns false and consumes nothing.
  bool ConsumeNull();

  // Scalars: true when a value was stored. False when the value was null
  // (consumed) or of another kind or out of range (skipped, error saved).
  // type names the C++ type in the error, as Go would ("uint8", "Mode").
  bool ReadBool(bool* v, std::string_view type = "bool");
  bool ReadString(std::string* v, std::string_view type = "string");
  bool ReadInt(int64_t* v, int64_t min, int64_t max, std::string_view type);
  bool ReadUint(uint64_t* v, uint64_t max, std::string_view type);
  // bits: 64 or 32 (range checked against float).
  bool ReadDouble(double* v, int bits, std::string_view type);
  // The text of a number literal.
  bool ReadNumber(std::string_view* literal, std::string_view type);
  // The exact bytes of the next value, whatever its kind (null included).
  std::string_view ReadRaw();
  // Any value, null included.
  void ReadValue(Value* v);
  // Steps over the next value.
  void Skip();

  // Objects: BeginObject is true when an object starts (false for null or a
  // mismatch, as above); then NextKey gives each key until it returns false
  // at the end, and the caller reads or skips each member's value.
  bool BeginObject(std::string_view type);
  bool NextKey(std::string* key);
  // Arrays: BeginArray, then NextElement before each element.
  bool BeginArray(std::string_view type);
  bool NextElement();

  // Saves "cannot unmarshal <kind of next value> into ... of type <type>"
  // and skips the value.
  void Mismatch(std::string_view type);
  // As Mismatch with the value described by the caller ("number 300").
  void Mismatch(std::string value, std::string_view type);
  // Keeps err if it is the first error.
  void SaveError(Error err);

  // Error context: the record and key being read (Go's "Port.PrivatePort").
  void EnterField(std::string_view record, std::string_view key);
  void LeaveField();

  // What a whole decode returns: fatal if set, else the first saved error,
  // else an error if a codec left the text in a wrong state.
  [[nodiscard]] Error Finish(Error fatal);
  // Bytes before the next unread one.
  int64_t offset() const { return static_cast<int64_t>(pos_); }

 private:
  char Peek() {
    SkipSpace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }
  void SkipString();
  std::string_view NumberText();
  void Misuse();
  std::string KindName();

  std::string_view text_;
  size_t pos_ = 0;
  // Per open object / array: whether its first member is still to come.
  std::vector<char> first_;
  bool misused_ = false;
  Error saved_;
  std::vector<std::string_view> records_;
  std::vector<std::string_view> fields_;
};

// Field context for the span of a member's decoding.
class FieldScope {
 public:
  FieldScope(Input& in, std::string_view record, std::string_view key) : in_(in) { in_.EnterField(record, key); }
  ~FieldScope() { in_.LeaveField(); }
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

 private:
  Input& in_;
};

}  // namespace base::json
