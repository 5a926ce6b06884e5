// Bridge to nlohmann::json for code that needs a full JSON document model
// (patching, pointers, iteration with types). Include it only in .cpp files:
// it pulls in the whole nlohmann header.
//
//   nlohmann::json doc = base::json::ToNlohmann(value);
//   record fields of type nlohmann::json encode and decode like Value.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace base::json {

// Integers keep their exact value (64-bit signed or unsigned), other numbers
// become doubles.
nlohmann::json ToNlohmann(const Value& v);
// Doubles take Go's shortest form; NaN and infinities become null.
Value FromNlohmann(const nlohmann::json& j);

template <>
struct Codec<nlohmann::json> {
  static void Encode(Output& o, const nlohmann::json& v, Opt) { o.WriteValue(FromNlohmann(v)); }
  static Error Decode(Input& in, nlohmann::json* v) {
    Value value;
    in.ReadValue(&value);
    *v = ToNlohmann(value);
    return Error();
  }
  static bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
  static std::string_view Name() { return "interface {}"; }
};

}  // namespace base::json
