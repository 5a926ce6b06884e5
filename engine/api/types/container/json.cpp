// JSON forms of the container package's own value types.
#include "base/json/codec.h"
#include "engine/api/types/container/change.h"
#include "engine/api/types/container/hostconfig.h"
#include "engine/api/types/container/modes.h"

namespace engine::api::types::container {

void JsonEncode(base::json::Output& out, const ModeText& m) { out.String(m.str()); }

// On a value that is not a string, the old mode is kept. The mismatch is not returned from here;
// the input carries it, and Unmarshal reports it.
base::Error JsonDecode(base::json::Input& in, ModeText* m) {
  std::string s;
  if (in.ReadString(&s)) *m = ModeText(std::move(s));
  return base::Error();
}

bool JsonIsEmpty(const ModeText& m) { return m.empty(); }

void JsonEncode(base::json::Output& out, const ChangeType& c) { out.Uint(c.value); }

base::Error JsonDecode(base::json::Input& in, ChangeType* c) {
  uint64_t v = 0;
  // The UINT8_MAX bound keeps the narrowing cast from losing bits; when the read fails, the old
  // value stays.
  if (in.ReadUint(&v, UINT8_MAX, "container.ChangeType")) c->value = static_cast<uint8_t>(v);
  return base::Error();
}

bool JsonIsEmpty(const ChangeType& c) { return c.value == 0; }

std::string JsonTypeName(base::json::Tag<ChangeType>) { return "container.ChangeType"; }

void JsonEncode(base::json::Output& out, const ConsoleSize& s) {
  out.BeginArray();
  out.Uint(s.Height);
  out.Uint(s.Width);
  out.EndArray();
}

base::Error JsonDecode(base::json::Input& in, ConsoleSize* s) {
  // Returning before any slot is touched is what lets null keep the size already there.
  if (!in.BeginArray("[2]uint")) return base::Error();
  uint64_t* slots[] = {&s->Height, &s->Width};
  size_t i = 0;
  while (in.NextElement()) {
    if (i < 2) {
      (void)base::json::Codec<uint64_t>::Decode(in, slots[i]);
    } else {
      // An extra element must still be consumed, or the input would not be positioned at the next
      // one.
      in.Skip();
    }
    ++i;
  }
  // A shorter list leaves the remaining numbers at zero.
  for (; i < 2; ++i) *slots[i] = 0;
  return base::Error();
}

// The same name is passed to BeginArray in the decoder; keep the two in step.
std::string JsonTypeName(base::json::Tag<ConsoleSize>) { return "[2]uint"; }

}  // namespace engine::api::types::container
