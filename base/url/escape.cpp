/*
 * Percent-encodes and decodes text with a table of kept bytes for each URL part. Keep picks the
 * table, and KeepsAll, Escape and ShouldEscape all go through it, so they agree on which bytes
 * stay. Escape copies a text that needs no change and leaves the rest to Boost.URL. Unescape makes
 * two passes: the first checks the text and notes whether there is anything to decode, the second
 * decodes without further checks.
 */
#include "base/url/escape.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace base::url {

namespace {

namespace gr = boost::urls::grammar;

constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The bytes each part keeps as they are; everything else (and every byte
// from 0x80) is escaped.
constexpr gr::lut_chars kUnreserved = gr::lut_chars(kAlnum) + gr::lut_chars("-_.~");
constexpr gr::lut_chars kPathChars = kUnreserved + gr::lut_chars("$&+,/:;=@");
// Lacks the "/" of the path set: kept inside a single segment, it would split the segment in two.
constexpr gr::lut_chars kSegmentChars = kUnreserved + gr::lut_chars("$&+:=@");
// Leaves out ":", "@" and "/", which would end the name or the whole userinfo when read back.
constexpr gr::lut_chars kUserChars = kUnreserved + gr::lut_chars("$&+,;=");
constexpr gr::lut_chars kFragmentChars = kUnreserved + gr::lut_chars("$&+,/:;=?@!()*");
// Has ":" and the brackets, so "[::1]:80" stays as it is, but not "%", so a zone's percent sign
// becomes "%25".
constexpr gr::lut_chars kHostChars = kUnreserved + gr::lut_chars("!$&'()*+,;=:[]<>\"");

const gr::lut_chars& Keep(Encoding mode) {
  switch (mode) {
    case Encoding::kPath: return kPathChars;
    case Encoding::kPathSegment: return kSegmentChars;
    case Encoding::kHost:
    case Encoding::kZone: return kHostChars;
    case Encoding::kUserPassword: return kUserChars;
    case Encoding::kQueryComponent: return kUnreserved;
    case Encoding::kFragment: return kFragmentChars;
  }
  // Reached only by a value outside the enumerators; the smallest set escapes the most.
  return kUnreserved;
}

bool ShouldEscape(unsigned char c, Encoding mode) { return c >= 0x80 || !Keep(mode)(static_cast<char>(c)); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error EscapeError(std::string_view s) { return Errorf("invalid URL escape {}", Quote(s)); }

}  // namespace

bool KeepsAll(std::string_view s, Encoding mode) {
  const gr::lut_chars& keep = Keep(mode);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || !keep(c)) return false;
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  // Most texts need no escape: they are copied as they are.
  if (KeepsAll(s, mode)) return std::string(s);
  boost::urls::encoding_opts opts;
  // A literal "+" is not in the query set and becomes "%2B", so it stays distinct from a space.
  opts.space_as_plus = mode == Encoding::kQueryComponent;
  return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), Keep(mode), opts);
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  const bool host = mode == Encoding::kHost || mode == Encoding::kZone;
  bool decode = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      decode = true;
      // The second hex digit must lie within s. substr stops at the end, so a cut-off escape is
      // quoted as far as it goes: "%a".
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) return EscapeError(s.substr(i, 3));
      // In a host only bytes from 0x80 may be escaped, and "%25" (a zone's
      // percent sign).
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return EscapeError(s.substr(i, 3));
      if (mode == Encoding::kZone) {
        // A zone may escape a space, a percent sign or a byte the host set keeps. Escaped bytes
        // from 0x80 are refused, unlike in a host.
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) return EscapeError(s.substr(i, 3));
      }
      i += 3;
      continue;
    }
    if (c == '+' && mode == Encoding::kQueryComponent) decode = true;
    // Raw bytes from 0x80 pass in a host; raw ASCII has to be in the host set.
    if (host && c < 0x80 && ShouldEscape(c, mode))
      return Errorf("invalid character {} in host name", Quote(s.substr(i, 1)));
    ++i;
  }
  if (!decode) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits were checked in the first pass. "4a" gives 4 << 4 | 10 = 74, which is "J".
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    // "%" passes with no look at what follows it, so true does not mean that the escapes are well
    // formed; Unescape decides that.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

}  // namespace base::url
