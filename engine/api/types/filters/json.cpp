// The two JSON forms of filter arguments: {"key":{"value":true}}, and the
// list form {"key":["value"]} of engines before API 1.22.
#include "base/json/codec.h"
#include "engine/api/types/filters/args.h"
#include "engine/api/types/versions/compare.h"
#include "engine/errdefs/errdefs.h"

namespace engine::api::types::filters {
namespace {

using Legacy = std::map<std::string, std::vector<std::string>>;

}  // namespace

void JsonEncode(base::json::Output& out, const Args& args) {
  // Keys with no values are written as {} (never null), as are no keys.
  base::json::Codec<Args::Fields>::Encode(out, args.fields(), base::json::EmptyNotNull);
}

base::Error JsonDecode(base::json::Input& in, Args* args) {
  return base::json::Codec<Args::Fields>::Decode(in, &args->fields_);
}

base::Result<std::string> Args::MarshalJSON() const { return base::json::Marshal(*this); }

base::Error Args::UnmarshalJSON(std::string_view raw) { return base::json::Unmarshal(raw, this); }

base::Result<std::string> ToJSON(const Args& args) {
  if (args.Len() == 0) return std::string();
  return args.MarshalJSON();
}

base::Result<Args> FromJSON(std::string_view text) {
  Args args;
  if (text.empty()) return args;
  base::Error err = args.UnmarshalJSON(text);
  if (!err) return args;
  Legacy legacy;
  if (base::json::Unmarshal(text, &legacy)) return base::WrapKind(err, errdefs::kInvalidParameter, "invalid filter");
  Args::Fields fields;
  for (const auto& [key, values] : legacy) {
    // A key listed with no values is kept, as the object form keeps it.
    auto& set = fields[key];
    for (const auto& v : values) set[v] = true;
  }
  return Args(std::move(fields));
}

base::Result<std::string> encodeLegacyFilters(std::string_view current_format) {
  auto parsed = FromJSON(current_format);
  if (!parsed) return parsed.error();
  Legacy legacy;
  for (const auto& [key, values] : parsed->fields()) {
    auto& list = legacy[key];
    for (const auto& [value, flag] : values)
      if (flag) list.push_back(value);
  }
  // A key without values is written with [] rather than null.
  base::json::Output out;
  base::json::Codec<Legacy>::Encode(out, legacy, base::json::EmptyNotNull);
  if (out.error()) return out.error();
  return out.Take();
}

base::Result<std::string> ToParamWithVersion(std::string_view version, const Args& args) {
  auto text = ToJSON(args);
  if (!text || text->empty()) return std::string();
  if (!version.empty() && versions::LessThan(version, "1.22")) return encodeLegacyFilters(*text);
  return text;
}

}  // namespace engine::api::types::filters
