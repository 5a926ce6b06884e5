// The helper daemon's exchange: constants and the hello's version field.
// Internal to this folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/velkor/localdialer/localdialer.h"

namespace agent::velkor::localdialer {

inline constexpr char kClientMagic[] = "PG4TE";
inline constexpr char kOldMagic[] = "PGATE";  // an old daemon: nothing follows it
inline constexpr uint32_t kProtocolVersion = 22;
// The protocol build this client speaks; the daemon checks it.
inline constexpr char kVersionTag[] = "9c1f4e7a2b5d8e0f3a6c9b2d5e8f1a4c7b0d3e6f";
inline constexpr size_t kMagicSize = 5;
inline constexpr size_t kVersionSize = 4;
inline constexpr size_t kCommitSize = 40;
inline constexpr int8_t kCommandBindIPv4 = 6;
inline constexpr int8_t kCommandBindIPv6 = 15;
inline constexpr size_t kReplyDataSize = 100;
inline constexpr uint8_t kResultOK = 0;
inline constexpr uint8_t kResultFailed = 1;
inline constexpr uint8_t kResultInUse = 48;
inline constexpr uint8_t kResultCannotAssign = 49;

struct handshakeMessage {
  std::string Hello;
  uint32_t Version = 0;
  std::string Commit;
};

// v as a base-128 varint (lowest seven bits first), padded with zeros to 4
// bytes. Versions need at most four bytes here.
inline std::string EncodeVersion(uint32_t v) {
  std::string out(kVersionSize, '\0');
  for (size_t i = 0; i < kVersionSize; ++i) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out[i] = static_cast<char>(b);
    if (!v) break;
  }
  return out;
}

// The varint at the start of b, or none when none ends within b.
inline std::optional<uint32_t> DecodeVersion(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<uint8_t>(b[i]);
    v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) {
      if (v > UINT32_MAX) return std::nullopt;
      return static_cast<uint32_t>(v);
    }
  }
  return std::nullopt;
}

// ip in 16-byte form; v4 tells whether it has an IPv4 form.
[[nodiscard]] base::Result<std::array<uint8_t, 16>> ParseIP(const std::string& ip, bool* v4);
// The descriptor of a socket the daemon bound at ip and port.
[[nodiscard]] base::Result<int> listenPgate(const std::string& ip, int port, const Daemon& d);

}  // namespace agent::velkor::localdialer
