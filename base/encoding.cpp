/*
 * Converts bytes to and from base64 and hexadecimal text. The base64 side packs three bytes into a
 * 24-bit number and cuts it into four 6-bit symbols, or does the reverse; the alphabet and its
 * lookup table are picked by url_safe, while padded decides how a short last group is written and
 * accepted. Decoders stop at the first fault and return an error instead of partial output.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0..63. "=" and line breaks map to it as well, so the decoder
// sorts those out after the lookup.
constexpr uint8_t kInvalid = 0xff;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  const char* a = enc.url_safe ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 symbols; unpadded output may use fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts stop a negative char from setting the higher bits. "foo" is 0x666f6f, cut into 25,
    // 38, 61, 47: "Zm9v".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits: "f" is 0x660000, whose first two symbols are 25 and 32,
    // "Zg".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64Encoding enc) {
  const DecodeMap& map = enc.url_safe ? kURLDecode : kStdDecode;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    // One group of up to four symbols.
    uint8_t buf[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      // Running out is fine between groups, which also covers empty input. Inside a group, si - j
      // steps back over the symbols read: "Zm9vY" reports 5 - 1 = 4.
      if (si == src.size()) {
        if (j == 0) return out;
        // A lone symbol carries no whole byte; a padded encoding needs "=".
        if (j == 1 || enc.padded) return Corrupt(si - j);
        len = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        buf[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        // Cancels the loop's ++j, so the slot is tried again. At j = 0 the unsigned value wraps
        // round and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=' || !enc.padded) return Corrupt(si - 1);
      // Padding: allowed after two symbols ("==") or three ("=").
      if (j < 2) return Corrupt(si - 1);
      // With two symbols read, a second "=" must follow, possibly after line breaks. "Zg=" reports
      // the end, 3; "Zg=x" reports the first "=", 2.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);  // data after the padding
      len = j;
      end = true;
      break;
    }
    // len symbols give len - 1 bytes. Bits left over in a short group are dropped.
    uint32_t v = buf[0] << 18 | buf[1] << 12 | buf[2] << 6 | buf[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
    if (end) return out;
  }
}

std::string HexEncode(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  // The cast to char makes fmt print the character, not its number.
  std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                             : fmt::format("'\\x{:02x}'", c);
  return Errorf("encoding/hex: invalid byte: U+{:04X} {}", c, shown);
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap on empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return InvalidHexByte(static_cast<unsigned char>(text[i]));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return InvalidHexByte(static_cast<unsigned char>(text[i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    // An invalid last digit is reported before the odd length, as the pairs are.
    if (HexValue(text[i]) < 0) return InvalidHexByte(static_cast<unsigned char>(text[i]));
    return New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace base
