/*
 * Cuts port texts into protocol and number parts and turns the numbers into integers. ParseUint
 * does the digit work for ParsePort and ParsePortRange with 16 bits, which caps ports at 65535 and
 * lets the later casts to int keep the value. A Port holds just its text, so its accessors split
 * it again on each call and a bad number shows up only then.
 */
#include "engine/connections/nat/nat.h"

#include <fmt/format.h>

namespace engine::connections::nat {

namespace {

base::Error NumberError(std::string_view s, std::string_view reason) {
  return base::New(fmt::format("parsing {}: {}", base::Quote(s), reason));
}

// A decimal number that fits in bits, with the reasons a number parser gives.
base::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return NumberError(s, "invalid syntax");
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 16 bits give 65535.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return NumberError(s, "invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d > max without computing it, so nothing wraps. With max 65535, n = 6553
    // accepts a 5, as 65530 / 10 = 6553, but not a 6, as 65529 / 10 = 6552.
    if (overflow || n > (max - d) / 10) {
      overflow = true;  // keep scanning: a later bad digit is a syntax error
      continue;
    }
    n = n * 10 + d;
  }
  if (overflow) return NumberError(s, "value out of range");
  return n;
}

}  // namespace

std::pair<std::string, std::string> SplitProtoPort(std::string_view raw) {
  const size_t slash = raw.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  const std::string_view port = raw.substr(0, slash);
  if (port.empty()) return {"", ""};
  if (slash == std::string_view::npos || slash + 1 == raw.size()) return {"tcp", std::string(port)};
  return {std::string(raw.substr(slash + 1)), std::string(port)};
}

base::Result<int> ParsePort(std::string_view raw) {
  if (raw.empty()) return 0;
  auto n = ParseUint(raw, 16);
  if (!n) return base::Wrapf(n.error(), "invalid port '{}'", raw);
  return static_cast<int>(*n);
}

base::Result<std::pair<uint64_t, uint64_t>> ParsePortRange(std::string_view ports) {
  if (ports.empty()) return base::New("empty string specified for ports");
  const size_t dash = ports.find('-');
  if (dash == std::string_view::npos) {
    auto n = ParseUint(ports, 16);
    if (!n) return n.error();
    return std::pair{*n, *n};
  }
  const std::string_view first = ports.substr(0, dash);
  std::string_view second = ports.substr(dash + 1);
  // "1-2-3" leaves "2-3" here, which is cut to "2".
  second = second.substr(0, second.find('-'));
  auto start = ParseUint(first, 16);
  if (!start) return start.error();
  auto end = ParseUint(second, 16);
  if (!end) return end.error();
  if (*end < *start) return base::New(fmt::format("invalid range specified for port: {}", ports));
  return std::pair{*start, *end};
}

base::Result<std::pair<int, int>> ParsePortRangeToInt(std::string_view ports) {
  // Must come first, since ParsePortRange rejects the empty text.
  if (ports.empty()) return std::pair{0, 0};
  auto r = ParsePortRange(ports);
  if (!r) return r.error();
  return std::pair{static_cast<int>(r->first), static_cast<int>(r->second)};
}

std::string Port::Proto() const { return SplitProtoPort(text_).first; }

std::string Port::PortPart() const { return SplitProtoPort(text_).second; }

// A range such as "8000-8010" is not a single number, so it gives 0, just like an empty port.
int Port::Int() const { return ParsePort(PortPart()).value_or(0); }

base::Result<std::pair<int, int>> Port::Range() const { return ParsePortRangeToInt(PortPart()); }

}  // namespace engine::connections::nat
