// Base64 (RFC 4648, standard and URL-safe alphabets, with or without "="
// padding) and hexadecimal text for tokens, headers and digests.
//
//   std::string h = base::Base64Encode(json, base::kBase64URL);
//   auto raw = base::Base64Decode(text);            // Result<std::string>
//   if (!raw) return base::Wrap(raw.error(), "decode auth");
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// One of the four base64 encodings.
struct Base64Encoding {
  bool url_safe;  // "-" and "_" in place of "+" and "/"
  bool padded;    // "=" fills the last group of four
};
inline constexpr Base64Encoding kBase64Std{false, true};
inline constexpr Base64Encoding kBase64URL{true, true};
inline constexpr Base64Encoding kBase64RawStd{false, false};
inline constexpr Base64Encoding kBase64RawURL{true, false};

std::string Base64Encode(std::string_view data, Base64Encoding enc = kBase64Std);

// Decodes text in the given encoding. Line breaks ("\r", "\n") anywhere are
// skipped. A padded encoding requires the padding, an unpadded one refuses
// it. Fails with "illegal base64 data at input byte N" at the first fault
// (N counts bytes of text from 0).
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = kBase64Std);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Reads upper- or lower-case hexadecimal. Fails with
// "encoding/hex: invalid byte: U+0067 'g'" or "encoding/hex: odd length hex
// string".
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

}  // namespace base
