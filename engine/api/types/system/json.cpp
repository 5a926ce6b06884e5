/*
 * Writes a KeyValue as a JSON array of two strings and reads one back from an array of any length.
 */
#include "base/json/codec.h"
#include "engine/api/types/system/info.h"

namespace engine::api::types::system {

void JsonEncode(base::json::Output& out, const KeyValue& kv) {
  out.BeginArray();
  out.String(kv.Key);
  out.String(kv.Value);
  out.EndArray();
}

base::Error JsonDecode(base::json::Input& in, KeyValue* kv) {
  // A value that isn't an array leaves kv untouched; the mismatch reaches the caller of Unmarshal
  // through the input, not through this return value.
  if (!in.BeginArray("[2]string")) return base::Error();
  std::string* slots[] = {&kv->Key, &kv->Value};
  size_t i = 0;
  while (in.NextElement()) {
    if (i < 2) {
      (void)base::json::Codec<std::string>::Decode(in, slots[i]);
    } else {
      in.Skip();
    }
    ++i;
  }
  // A shorter list leaves the rest empty, as a fixed pair would be.
  for (; i < 2; ++i) slots[i]->clear();
  return base::Error();
}

std::string JsonTypeName(base::json::Tag<KeyValue>) { return "[2]string"; }

}  // namespace engine::api::types::system
