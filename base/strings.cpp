/*
 * Implements the string-building case helpers and the UTF-8 encoder and decoder. The case
 * functions work on a copy, byte by byte, through the constexpr char overloads. Both UTF-8
 * functions turn bad input into kRuneError instead of failing.
 */
#include "base/strings.h"

namespace base {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = ToLower(s[0]);
  return s;
}

void AppendUTF8(std::string* out, uint32_t r) {
  // Substituted first, so the branches below see only encodable values: 0x20ac takes the
  // three-byte branch and gives e2 82 ac.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xc0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xe0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Reads p[0] unchecked, hence n > 0.
size_t DecodeUTF8(const unsigned char* p, size_t n, uint32_t* r) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // Tests i < n before reading p[i], so a cut sequence is never read past its end.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  *r = kRuneError;
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return 1;
    *r = (uint32_t(c & 0x1f) << 6) | (p[1] & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    // After e0, a second byte below a0 would be overlong; after ed, one above 9f would be a
    // surrogate.
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return 1;
    *r = (uint32_t(c & 0x0f) << 12) | (uint32_t(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // f0 90 starts at 0x10000 and f4 8f ends at 0x10ffff.
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 1;
    *r = (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3f) << 12) | (uint32_t(p[2] & 0x3f) << 6) | (p[3] & 0x3f);
    return 4;
  }
  return 1;
}

}  // namespace base
