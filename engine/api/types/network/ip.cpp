/*
 * ParseIP turns text into the 16-byte form, and the other methods choose the IPv4 or IPv6 reading
 * by comparing the first 12 bytes with a fixed prefix. Both families share one array, so that
 * prefix is the sole mark of an IPv4 address.
 */
#include "engine/api/types/network/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace engine::api::types::network {

namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IP::Is4() const { return std::memcmp(bytes.data(), kV4Prefix, sizeof kV4Prefix) == 0; }

bool IP::IsUnspecified() const {
  if (Is4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton wants a terminated string; longer texts are no address anyway.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data() + 12) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kV4Prefix, sizeof kV4Prefix);
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

}  // namespace engine::api::types::network
