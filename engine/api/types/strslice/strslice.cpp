/*
 * Reads a list of texts from either of two JSON forms, trying the list first and then the single
 * text, and writes it back as a list.
 */
#include "engine/api/types/strslice/strslice.h"

#include "base/json/codec.h"

namespace engine::api::types::strslice {

base::Error StrSlice::UnmarshalJSON(std::string_view data) {
  if (data.empty()) return base::Error();
  std::vector<std::string> list;
  // Reads into a local, so a list that fails halfway leaves this object alone. Null succeeds here
  // as an empty list.
  if (!base::json::Unmarshal(data, &list)) {
    assign(list.begin(), list.end());
    return base::Error();
  }
  std::string one;
  if (auto err = base::json::Unmarshal(data, &one)) return err;
  assign(1, std::move(one));
  return base::Error();
}

void JsonEncode(base::json::Output& out, const StrSlice& s) {
  out.BeginArray();
  for (const auto& e : s) out.String(e);
  out.EndArray();
}

base::Error JsonDecode(base::json::Input& in, StrSlice* s) { return s->UnmarshalJSON(in.ReadRaw()); }

bool JsonIsEmpty(const StrSlice& s) { return s.empty(); }

std::string JsonTypeName(base::json::Tag<StrSlice>) { return "strslice.StrSlice"; }

}  // namespace engine::api::types::strslice
