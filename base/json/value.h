// Value: any JSON value as a small tree, for fields whose shape is not fixed
// (Go's interface{}). Objects keep their keys sorted, as Go writes maps;
// numbers keep the text they were read with, so large integers survive a
// decode and encode pass exactly.
//
//   base::json::Value v;
//   if (auto err = base::json::Unmarshal(text, &v)) return err;
//   if (const auto* name = v.Find("name")) use(name->AsString());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace base::json {

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(NumberText{IntText(i)}) {}
  Value(double d);
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A number written as literal, which must be a JSON number ("12", "-1.5e3").
  static Value Number(std::string literal);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const { return type() == Type::kNumber; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // Accessors give the value, or false / 0 / empty when the type differs.
  bool AsBool() const;
  double AsDouble() const;
  // The number as an integer, when it is one that fits.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // The text of a number as read or written ("" for other types).
  const std::string& NumberLiteral() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  const Object& AsObject() const;

  // Turn the value into an array / object (if it is not one) and give it.
  Array& MutableArray();
  Object& MutableObject();

  // The member under key, or nullptr (also when this is not an object).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // The member under key, added as null when missing; makes this an object.
  Value& operator[](std::string_view key);
  // Elements of an array or members of an object; 0 for other types.
  size_t size() const;

  // Numbers compare by value, everything else structurally.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  template <typename I>
  static std::string IntText(I i) {
    if constexpr (std::is_signed_v<I>) return SignedText(i);
    else return UnsignedText(i);
  }
  static std::string SignedText(int64_t i);
  static std::string UnsignedText(uint64_t i);

  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

}  // namespace base::json
