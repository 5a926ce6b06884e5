// IP addresses as name-server lines give them: IPv4 in dotted form, IPv6
// with an optional zone ("fe80::1%eth0"). An IPv4-mapped IPv6 address
// ("::ffff:127.0.0.53") stays IPv6 and differs from the IPv4 address.
//
//   auto a = ParseAddr("127.0.0.53");
//   if (a && *a == *ParseAddr("127.0.0.53")) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::resolvconf {

class Addr {
 public:
  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  const std::string& Zone() const { return zone_; }
  // Dotted IPv4, or the shortest IPv6 form with "%zone" when there is one.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  friend std::optional<Addr> ParseAddr(std::string_view text);
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first four
  bool is4_ = false;
  std::string zone_;
};

// The address text means, or nullopt: no leading zeros in IPv4 parts, no
// zone on IPv4, no empty zone.
std::optional<Addr> ParseAddr(std::string_view text);

}  // namespace engine::resolvconf
