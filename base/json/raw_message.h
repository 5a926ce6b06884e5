// RawMessage: a JSON sub-value kept as its bytes. Decoding stores the bytes
// of the value exactly as they were in the input (a JSON null as "null");
// encoding checks they are valid JSON and writes them back unchanged but for
// space between tokens, which is dropped (as Go does) so that a value stays
// on one line.
//
//   struct Msg { std::string Type; base::json::RawMessage Payload; };
//   ... base::json::Unmarshal(msg.Payload.bytes, &payload) once Type is known.
#pragma once

#include <string>

namespace base::json {

struct RawMessage {
  // Empty means no value: written as null, and empty for OmitEmpty.
  std::string bytes;

  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

}  // namespace base::json
