// Container port texts: a port number or range, a slash and a protocol
// ("8080/tcp", "8000-9000/udp"), with their parsers and the published-port
// maps of the engine API.
//
//   auto [proto, port] = nat::SplitProtoPort("53/udp");   // "udp", "53"
//   auto n = nat::ParsePort(binding.HostPort);            // Result<int>
//   if (!n) return base::Wrap(n.error(), "host port");
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace engine::connections::nat {

// Splits a port text at its first "/" into (protocol, port). The protocol is
// "tcp" when missing or empty; an empty port part gives two empty texts. The
// protocol is not checked.
std::pair<std::string, std::string> SplitProtoPort(std::string_view raw);

// A decimal port number from 0 to 65535 (no sign, no blanks); the empty text
// is 0. Fails with "invalid port '<text>': <reason>".
[[nodiscard]] base::Result<int> ParsePort(std::string_view raw);

// A port or a range "low-high" as (start, end); one port gives start = end.
// Fails with "empty string specified for ports", the number parser's own
// error for a bad number, or "invalid range specified for port: <text>" when
// the end lies below the start. Pieces after a second "-" are ignored.
[[nodiscard]] base::Result<std::pair<uint64_t, uint64_t>> ParsePortRange(std::string_view ports);

// As ParsePortRange, but the empty text is (0, 0) without an error.
[[nodiscard]] base::Result<std::pair<int, int>> ParsePortRangeToInt(std::string_view ports);

// A container port text such as "8080/tcp"; the key of PortSet and PortMap.
class Port {
 public:
  Port() = default;
  Port(std::string text) : text_(std::move(text)) {}
  Port(const char* text) : text_(text) {}

  const std::string& str() const { return text_; }
  // The protocol part ("tcp" when the text has none).
  std::string Proto() const;
  // The number (or range) part. Named so because a C++ member cannot share
  // its class's name.
  std::string PortPart() const;
  // ParsePort of the number part; 0 when it does not parse.
  int Int() const;
  // ParsePortRangeToInt of the number part.
  [[nodiscard]] base::Result<std::pair<int, int>> Range() const;

  friend auto operator<=>(const Port&, const Port&) = default;
  friend bool operator==(const Port&, const Port&) = default;

 private:
  std::string text_;
};

// One host side of a published port; an empty HostPort lets the engine pick.
// JSON keys "HostIp" and "HostPort".
struct PortBinding {
  std::string HostIP;
  std::string HostPort;

  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};
QV_JSON_RECORD(PortBinding, QV_FIELD(HostIP, "HostIp"), QV_FIELD(HostPort));

// Published ports: container port to its host bindings. JSON: an object
// keyed by port text; a port without bindings (exposed, not published) has
// the value null.
using PortMap = std::map<Port, std::vector<PortBinding>>;
// Exposed ports. JSON: an object whose values are empty objects.
using PortSet = std::set<Port>;

// JSON forms of the port types (found by the JSON codec through their
// namespace). A Port is its text.
void JsonEncode(base::json::Output& out, const Port& p);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, Port* p);
bool JsonIsEmpty(const Port& p);
void JsonEncode(base::json::Output& out, const PortMap& m);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, PortMap* m);
bool JsonIsEmpty(const PortMap& m);
std::string JsonTypeName(base::json::Tag<PortMap>);
void JsonEncode(base::json::Output& out, const PortSet& s);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, PortSet* s);
bool JsonIsEmpty(const PortSet& s);
std::string JsonTypeName(base::json::Tag<PortSet>);

}  // namespace engine::connections::nat
