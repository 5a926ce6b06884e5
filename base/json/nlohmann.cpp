/*
 * Converts JSON trees between Value and nlohmann::json by recursion, one call per element.
 * Codec<nlohmann::json> decodes through ToNlohmann and encodes through FromNlohmann, so numbers
 * pass through both mappings on a round trip.
 */
#include "base/json/nlohmann.h"

#include <charconv>
#include <cmath>

namespace base::json {

nlohmann::json ToNlohmann(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kBool:
      return v.AsBool();
    case Value::Type::kNumber: {
      const std::string& t = v.NumberLiteral();
      const char* end = t.data() + t.size();
      int64_t i = 0;
      // The order keeps integers exact: 18446744073709551615 overflows int64_t but fits uint64_t.
      // The end test sends 1.5 and 1e3, where parsing stops early, on to the double.
      if (auto r = std::from_chars(t.data(), end, i); r.ec == std::errc() && r.ptr == end) return i;
      uint64_t u = 0;
      if (auto r = std::from_chars(t.data(), end, u); r.ec == std::errc() && r.ptr == end) return u;
      return v.AsDouble();
    }
    case Value::Type::kString:
      return v.AsString();
    case Value::Type::kArray: {
      // Starts from an explicit array, since a default nlohmann::json is null and an empty list
      // would come out as null.
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : v.AsArray()) arr.push_back(ToNlohmann(e));
      return arr;
    }
    case Value::Type::kObject: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, e] : v.AsObject()) obj[k] = ToNlohmann(e);
      return obj;
    }
  }
  return nullptr;
}

Value FromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = j.get<double>();
      // JSON has no text for NaN or infinities, so they become null here and do not fail the
      // encoding later.
      if (!std::isfinite(d)) return Value();
      return Value(d);
    }
    case nlohmann::json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Value::Array arr;
      arr.reserve(j.size());
      for (const auto& e : j) arr.push_back(FromNlohmann(e));
      return Value(std::move(arr));
    }
    case nlohmann::json::value_t::object: {
      Value::Object obj;
      for (const auto& [k, e] : j.items()) obj.emplace(k, FromNlohmann(e));
      return Value(std::move(obj));
    }
    // Takes null, and also the binary and discarded kinds, which have no JSON counterpart.
    default:
      return Value();
  }
}

}  // namespace base::json
