/*
 * Converts addresses with inet_pton and inet_ntop, and handles the zone separately.
 */
#include "engine/resolvconf/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace engine::resolvconf {

bool Addr::Is4In6() const {
  if (is4_) return false;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), prefix, sizeof prefix) == 0;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4_) return inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf) ? buf : "";
  std::string s = inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf) ? buf : "";
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  Addr a;
  // The first of '.', ':' and '%' tells the family, as the usual parsers do.
  size_t first = text.find_first_of(".:%");
  if (first == std::string_view::npos || text[first] == '%') return std::nullopt;
  if (text[first] == '.') {
    std::string s(text);
    // Fills four bytes; the other twelve stay zero, which the defaulted operator== relies on as it
    // compares all sixteen.
    if (inet_pton(AF_INET, s.c_str(), a.bytes_.data()) != 1) return std::nullopt;
    a.is4_ = true;
    return a;
  }
  std::string_view ip = text;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    a.zone_ = std::string(text.substr(pct + 1));
    if (a.zone_.empty()) return std::nullopt;
    ip = text.substr(0, pct);
  }
  // inet_pton needs a terminated string, which a view cut at '%' is not.
  std::string s(ip);
  if (inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) != 1) return std::nullopt;
  return a;
}

}  // namespace engine::resolvconf
