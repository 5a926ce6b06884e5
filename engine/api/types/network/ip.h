// IP addresses as the endpoint checks read them: IPv4 and IPv6 texts parsed
// into one 16-byte form, IPv4 kept as an IPv4-mapped IPv6 address.
//
//   auto ip = network::ParseIP("10.0.0.1");     // std::optional<IP>
//   if (ip && ip->Is4()) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::api::types::network {

struct IP {
  std::array<uint8_t, 16> bytes{};

  // Has a four-byte form: an IPv4 address or an IPv4-mapped IPv6 address.
  bool Is4() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // Dotted form when Is4(), else the shortest IPv6 form.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// A dotted IPv4 address (no leading zeros) or an IPv6 address without a
// zone; nullopt for anything else.
std::optional<IP> ParseIP(std::string_view text);

}  // namespace engine::api::types::network
