// Encoding and decoding of C++ values as JSON, following Go's encoding/json.
// Include this header in the .cpp files that encode or decode; headers that
// only describe records need base/json/record.h alone.
//
//   auto text = base::json::Marshal(port);                 // Result<std::string>
//   if (auto err = base::json::Unmarshal(body, &port)) ...  // port keeps what was read
//
// Supported: bool, integers (range checked), float, double, std::string,
// std::optional / std::shared_ptr / std::unique_ptr (null <-> empty),
// std::vector, std::vector<uint8_t> (base64 text, as Go's []byte),
// std::map with text or integer keys (written sorted), records described with
// QV_JSON_RECORD, RawMessage, Value, enums (as their number) and types with
// their own codec functions (see README.md, "Custom codecs").
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec_fwd.h"
#include "base/json/record_codec.h"
#include "base/json/scanner.h"
#include "base/json/std_codecs.h"
#include "base/json/text.h"
#include "base/result.h"

namespace base::json {

// The JSON text of v. An empty list or map given here (not inside a record)
// is written as [] or {}. Fails with UnsupportedValueError for NaN and
// infinities, or with the error of a custom encoder or an invalid RawMessage.
template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& v) {
  Output out;
  Codec<T>::Encode(out, v, EmptyNotNull);
  if (out.error()) return out.error();
  return out.Take();
}

// As Marshal, indented as Go's MarshalIndent: each element on a new line
// starting with prefix and one indent per level.
template <typename T>
[[nodiscard]] Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto text = Marshal(v);
  if (!text) return text.error();
  return Indent(*text, prefix, indent);
}

// Reads data into *v. Keys match exactly or else without regard to ASCII
// case; unknown keys are skipped; null leaves a value as it was (optional
// and pointers become empty). Returns a SyntaxError for malformed text
// (nothing is stored then), or the first UnmarshalTypeError: values of the
// wrong kind are skipped and the rest is still read, so *v holds everything
// that fitted. An error of a custom decoder stops reading and is returned.
template <typename T>
[[nodiscard]] Error Unmarshal(std::string_view data, T* v) {
  if (auto err = Validate(data)) return err;
  Input in(data);
  Error err = Codec<T>::Decode(in, v);
  return in.Finish(std::move(err));
}

}  // namespace base::json
