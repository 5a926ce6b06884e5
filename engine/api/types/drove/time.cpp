/*
 * Moves cluster times between Time, RFC 3339 text and JSON strings. JSON goes through String and
 * ParseTime, so both forms share the one zero text, which bypasses the general formatter and
 * parser.
 */
#include "engine/api/types/drove/time.h"

#include "base/json/codec.h"
#include "base/timefmt.h"

namespace engine::api::types::drove {

std::string Time::String() const {
  if (!t_) return kZeroTimeText;
  return base::FormatRFC3339Nano(*t_, offset_);
}

base::Result<Time> ParseTime(std::string_view text) {
  // Year 1 lies outside what base::Time holds; it only ever stands for "not set".
  if (text == kZeroTimeText) return Time();
  std::chrono::minutes offset{0};
  auto t = base::ParseRFC3339(text, &offset);
  if (!t) return t.error();
  return Time(*t, offset);
}

void JsonEncode(base::json::Output& out, const Time& t) { out.String(t.String()); }

base::Error JsonDecode(base::json::Input& in, Time* t) {
  std::string text;
  // When no string is read, *t keeps its value and no error is returned from here.
  if (!in.ReadString(&text, "time.Time")) return base::Error();
  auto parsed = ParseTime(text);
  if (!parsed) return parsed.error();
  *t = *parsed;
  return base::Error();
}

std::string JsonTypeName(base::json::Tag<Time>) { return "time.Time"; }

}  // namespace engine::api::types::drove
