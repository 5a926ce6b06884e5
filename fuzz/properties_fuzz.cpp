// The properties files users edit (".quorvane.properties", "cloud.properties"):
// the lexer, the ${...} expansion of every value (references to other keys
// and to the environment, which may loop or nest), the value forms, and the
// writer: a set written and read again holds the same keys and values.
#include "agent/pkg/config/properties.h"
#include "base/check.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::config::Properties;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = Properties::Parse(text);
  if (!p) return 0;
  (void)p->Check();
  for (const auto& k : p->Keys()) {
    auto v = p->Get(k);
    QV_CHECK(v.has_value());
    (void)agent::config::PropertyBool(*v);
    (void)agent::config::PropertyCount(*v);
    (void)agent::config::PropertyDuration(*v);
    (void)p->Comments(k);
  }
  auto back = Properties::Parse(p->Encode());
  QV_CHECK(back.ok());
  QV_CHECK(back->Keys() == p->Keys());
  for (const auto& k : p->Keys()) QV_CHECK(back->GetRaw(k) == p->GetRaw(k));
  Properties merged;
  merged.Merge(*p);
  if (!p->Keys().empty()) merged.Remove(p->Keys().front());
  (void)merged.Encode();
  return 0;
}
