// Small text helpers that every layer needs: ASCII white space and case,
// trimming, and UTF-8 encoding and decoding. All of them work on bytes and
// treat only ASCII specially; nothing here depends on the locale.
//
//   std::string_view word = base::TrimSpace("  Bearer \n");   // "Bearer"
//   if (base::EqualFold(word, "bearer")) ...
//   base::AppendUTF8(&out, 0x20AC);                            // "€"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The ASCII white space: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without the leading and trailing bytes found in cutset.
constexpr std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

// s without leading and trailing ASCII white space. The view points into s.
constexpr std::string_view TrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// s with ASCII letters lower-cased (or upper-cased); other bytes unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// s with its first byte lower-cased, as error texts from the C library are
// quoted here ("No such file" becomes "no such file").
std::string LowerFirst(std::string s);

// True when a and b are equal under ASCII case folding.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

// The replacement character that stands for an invalid code point or byte.
inline constexpr uint32_t kRuneError = 0xfffd;

// Appends the UTF-8 encoding of r; a surrogate or a value past U+10FFFF is
// written as kRuneError.
void AppendUTF8(std::string* out, uint32_t r);

// Decodes the code point at p (n > 0 bytes) and returns its length. An
// invalid or cut sequence (overlong forms and surrogates included) gives
// kRuneError with length 1, so a caller always moves forward.
size_t DecodeUTF8(const unsigned char* p, size_t n, uint32_t* r);

}  // namespace base
