/*
 * Stores a JSON value in a variant and converts it on request. Numbers are kept as text and parsed
 * by each numeric accessor, so a literal is not rounded when stored. Const accessors fall back to
 * a neutral result when the type differs, while MutableArray, MutableObject and operator[] discard
 * a value of another type and start an empty container.
 */
#include "base/json/value.h"

#include <charconv>

#include "base/json/output.h"

namespace base::json {

namespace {
// The accessors return references, so the fallback for a differing type has to outlive the call.
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
}  // namespace

Value::Value(double d) : v_(NumberText{FormatFloat(d, 64)}) {}

Value Value::Number(std::string literal) {
  Value v;
  v.v_ = NumberText{std::move(literal)};
  return v;
}

std::string Value::SignedText(int64_t i) { return std::to_string(i); }
std::string Value::UnsignedText(uint64_t i) { return std::to_string(i); }

bool Value::AsBool() const {
  auto* b = std::get_if<bool>(&v_);
  return b && *b;
}

double Value::AsDouble() const {
  auto* n = std::get_if<NumberText>(&v_);
  if (!n) return 0;
  double d = 0;
  std::from_chars(n->text.data(), n->text.data() + n->text.size(), d);
  return d;
}

std::optional<int64_t> Value::AsInt64() const {
  auto* n = std::get_if<NumberText>(&v_);
  if (!n) return std::nullopt;
  int64_t i = 0;
  auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), i);
  if (r.ec == std::errc() && r.ptr == n->text.data() + n->text.size()) return i;
  // 1e3 or 2.0 are integers too.
  double d = AsDouble();
  // The upper bound is exclusive because 2^63 is itself a double but does not fit. The range is
  // tested before the cast, which would be undefined outside it. 1e3 gives 1000, while 2.5 casts
  // to 2, differs and gives nullopt.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == static_cast<double>(static_cast<int64_t>(d)))
    return static_cast<int64_t>(d);
  return std::nullopt;
}

std::optional<uint64_t> Value::AsUint64() const {
  auto* n = std::get_if<NumberText>(&v_);
  if (!n) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), u);
  if (r.ec == std::errc() && r.ptr == n->text.data() + n->text.size()) return u;
  // A negative literal fails the unsigned parse and then d >= 0, so -5 gives nullopt.
  double d = AsDouble();
  if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<uint64_t>(d)))
    return static_cast<uint64_t>(d);
  return std::nullopt;
}

const std::string& Value::NumberLiteral() const {
  auto* n = std::get_if<NumberText>(&v_);
  return n ? n->text : kEmptyString;
}

const std::string& Value::AsString() const {
  auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

const Value::Array& Value::AsArray() const {
  auto* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}

const Value::Object& Value::AsObject() const {
  auto* o = std::get_if<Object>(&v_);
  return o ? *o : kEmptyObject;
}

Value::Array& Value::MutableArray() {
  if (!IsArray()) v_ = Array();
  return std::get<Array>(v_);
}

Value::Object& Value::MutableObject() {
  if (!IsObject()) v_ = Object();
  return std::get<Object>(v_);
}

const Value* Value::Find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::operator[](std::string_view key) {
  auto& o = MutableObject();
  auto it = o.find(key);
  // Looking up first builds a std::string only for a new key. References to other members stay
  // valid across the insertion.
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

size_t Value::size() const {
  if (auto* a = std::get_if<Array>(&v_)) return a->size();
  if (auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.IsNumber()) {
    if (a.NumberLiteral() == b.NumberLiteral()) return true;
    // Integers are compared before doubles, since 9007199254740993 and 9007199254740992 would
    // round to the same double.
    auto ai = a.AsInt64(), bi = b.AsInt64();
    if (ai && bi) return *ai == *bi;
    return a.AsDouble() == b.AsDouble();
  }
  return a.v_ == b.v_;
}

}  // namespace base::json
