/*
 * Turns WWW-Authenticate values into challenges by scanning each from left to right. A table built
 * once classes every octet as token, space or neither, and the small scanners return the part they
 * read together with the text after it. parseAuthHeader hands each value to parseValueAndParams,
 * which takes the scheme and then loops over comma-led key=value pairs, reading values with
 * expectTokenOrQuoted. The returned rests are views into the input, so the input must outlive
 * them.
 */
#include "engine/registry/challenge.h"

#include <array>
#include <cstring>

namespace engine::registry {

namespace {

std::array<unsigned char, 256> buildOctetTypes() {
  std::array<unsigned char, 256> t{};
  const char* separators = " \t\"(),/:;<=>?@[]\\{}";
  for (int c = 0; c < 256; ++c) {
    unsigned char bits = 0;
    bool ctl = c <= 31 || c == 127;
    // strchr also finds the terminating zero, so 0 is kept out of the search.
    bool sep = c != 0 && std::strchr(separators, c) != nullptr;
    if (c < 128 && !ctl && !sep) bits |= isToken;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') bits |= isSpace;
    t[c] = bits;
  }
  return t;
}

const std::array<unsigned char, 256>& octets() {
  static const std::array<unsigned char, 256> t = buildOctetTypes();
  return t;
}

// Touching both tables here builds them during static initialization; as function-local statics
// they also work for a caller that runs earlier.
[[maybe_unused]] const auto& kOctetsAtStart = octets();
[[maybe_unused]] const auto& kPortsAtStart = defaultPorts();

// char may be signed, so without the cast an octet above 127 would give a negative index.
bool has(char c, unsigned char bit) { return (octets()[static_cast<unsigned char>(c)] & bit) != 0; }

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && has(s[i], isSpace)) ++i;
  return s.substr(i);
}

std::pair<std::string_view, std::string_view> expectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && has(s[i], isToken)) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c += 32;
  return out;
}

}  // namespace

const unsigned char* octetTypes() { return octets().data(); }

const std::map<std::string, std::string>& defaultPorts() {
  static const std::map<std::string, std::string> ports{{"http", "80"}, {"https", "443"}};
  return ports;
}

std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s.front() != '"') {
    auto [tok, rest] = expectToken(s);
    return {std::string(tok), rest};
  }
  s.remove_prefix(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') return {std::string(s.substr(0, i)), s.substr(i + 1)};
    if (s[i] == '\\') {
      // From the first escape on, copy character by character.
      std::string out(s.substr(0, i));
      for (size_t j = i; j < s.size(); ++j) {
        if (s[j] == '\\') {
          // A backslash as the last character escapes nothing, so the string counts as
          // unterminated.
          if (++j == s.size()) break;
          out += s[j];
        } else if (s[j] == '"') {
          return {out, s.substr(j + 1)};
        } else {
          out += s[j];
        }
      }
      return {"", {}};
    }
  }
  return {"", {}};
}

std::pair<std::string, std::map<std::string, std::string>> parseValueAndParams(std::string_view header) {
  std::map<std::string, std::string> params;
  auto [scheme, rest] = expectToken(header);
  if (scheme.empty()) return {"", params};
  std::string lowered = lower(scheme);
  // A leading comma lets the first parameter follow the scheme directly.
  std::string withComma = "," + std::string(skipSpace(rest));
  // s views withComma, which therefore has to live as long as the loop.
  std::string_view s = withComma;
  while (!s.empty() && s.front() == ',') {
    s = skipSpace(s.substr(1));
    auto [key, afterKey] = expectToken(s);
    if (key.empty()) break;
    // This ends the scan at a second challenge: in `Basic realm="a", Bearer realm="b"` the key
    // "Bearer" is followed by a space, not "=".
    if (afterKey.empty() || afterKey.front() != '=') break;
    auto [value, afterValue] = expectTokenOrQuoted(afterKey.substr(1));
    // An unterminated quoted string and an explicit "" both arrive here as empty; either one ends
    // the scan.
    if (value.empty()) break;
    params[lower(key)] = value;
    s = skipSpace(afterValue);
  }
  return {lowered, params};
}

std::vector<Challenge> parseAuthHeader(const base::http::Header& header) {
  std::vector<Challenge> out;
  for (const auto& v : header.Values("WWW-Authenticate")) {
    auto [scheme, params] = parseValueAndParams(v);
    if (scheme.empty()) continue;
    out.push_back(Challenge{std::move(scheme), std::move(params)});
  }
  return out;
}

}  // namespace engine::registry
