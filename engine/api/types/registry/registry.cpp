/*
 * Turns CIDR text into networks and back, and reads and writes the registry settings as JSON. Both
 * directions of ServiceConfig pass through a private record holding just the fields with fixed
 * keys, so ExtraFields is untouched by reading and laid over the object when writing. Networks
 * inside the settings use the NetIPNet functions here, and so Parse and String.
 */
#include "engine/api/types/registry/registry.h"

#include <charconv>

#include "base/json/codec.h"

namespace engine::api::types::registry {

namespace {

base::Error invalidCIDR(std::string_view text) { return base::Errorf("invalid CIDR address: {}", text); }

// The fields of ServiceConfig that have keys of their own, as the record
// codec reads and writes them.
struct serviceConfigFields {
  // The two ServiceConfig functions below fill this record by position, so a member added or moved
  // here must be matched in both, in the field list and in the moves back.
  std::vector<NetIPNet> AllowNondistributableArtifactsCIDRs;
  std::vector<std::string> AllowNondistributableArtifactsHostnames;
  std::optional<std::vector<NetIPNet>> InsecureRegistryCIDRs;
  std::optional<std::map<std::string, IndexInfo>> IndexConfigs;
  std::optional<std::vector<std::string>> Mirrors;
};

// Named as the public record in decoding errors.
template <typename B>
[[maybe_unused]] const char* QvJsonRecord(base::json::Tag<serviceConfigFields>, B& qv_builder) {
  using QvSelf = serviceConfigFields;
  using namespace base::json::options;
  // OmitEmpty drops the key of an empty list; EmptyNotNull writes null for an absent value and []
  // or {} for one that is present but empty.
  qv_builder.Add({QV_FIELD(AllowNondistributableArtifactsCIDRs, OmitEmpty),
                  QV_FIELD(AllowNondistributableArtifactsHostnames, OmitEmpty),
                  QV_FIELD(InsecureRegistryCIDRs, EmptyNotNull), QV_FIELD(IndexConfigs, EmptyNotNull),
                  QV_FIELD(Mirrors, EmptyNotNull)});
  return "ServiceConfig";
}

}  // namespace

base::Result<NetIPNet> NetIPNet::Parse(std::string_view cidr) {
  // Splits at the first slash; a second one ends up in the length and is refused there as trailing
  // text.
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return invalidCIDR(cidr);
  std::string_view addr = cidr.substr(0, slash);
  std::string_view len = cidr.substr(slash + 1);
  auto ip = network::ParseIP(addr);
  if (!ip) return invalidCIDR(cidr);
  // Only a dotted address is an IPv4 network; "::ffff:10.0.0.1/120" is IPv6.
  const bool v4 = addr.find(':') == std::string_view::npos;
  const int maxBits = v4 ? 32 : 128;
  int bits = 0;
  // std::from_chars accepts a minus sign, and -1 would pass the upper limit below, so the first
  // character must be a digit.
  if (len.empty() || len.front() < '0' || len.front() > '9') return invalidCIDR(cidr);
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // The end check refuses "8x", where parsing stops at the x; ec catches a number too big for int.
  if (ec != std::errc() || end != len.data() + len.size() || bits > maxBits) return invalidCIDR(cidr);

  // Clear the host bits; an IPv4 prefix counts from byte 12 of the 16-byte form.
  const int first = v4 ? 12 : 0;
  for (int i = first; i < 16; ++i) {
    int keep = bits - (i - first) * 8;
    if (keep >= 8) continue;
    ip->bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return NetIPNet{.IP = *ip, .Bits = bits, .V4 = v4};
}

std::string NetIPNet::String() const {
  if (!IP) return "<nil>";
  return IP->String() + "/" + std::to_string(Bits);
}

void JsonEncode(base::json::Output& out, const NetIPNet& n) { out.String(n.String()); }

base::Error JsonDecode(base::json::Input& in, NetIPNet* n) {
  std::string text;
  if (!in.ReadString(&text, "NetIPNet")) return base::Error();
  // Parsed into a separate result, so a failure leaves *n as it was.
  auto parsed = NetIPNet::Parse(text);
  if (!parsed) return parsed.error();
  *n = *parsed;
  return base::Error();
}

void JsonEncode(base::json::Output& out, const ServiceConfig& c) {
  serviceConfigFields f{c.AllowNondistributableArtifactsCIDRs, c.AllowNondistributableArtifactsHostnames,
                        c.InsecureRegistryCIDRs, c.IndexConfigs, c.Mirrors};
  auto fields = base::json::Marshal(f);
  if (!fields) return out.Fail(fields.error());
  base::json::Value merged;
  base::json::Unmarshal(*fields, &merged).Ignore();
  auto& obj = merged.MutableObject();
  // Runs after the fields are in the object, which is what lets an extra key replace a field.
  for (const auto& [k, v] : c.ExtraFields) obj[k] = v;
  out.WriteValue(merged);
}

base::Error JsonDecode(base::json::Input& in, ServiceConfig* c) {
  // Starts from the present values, so a field the decode does not touch is moved back unchanged.
  serviceConfigFields f{c->AllowNondistributableArtifactsCIDRs, c->AllowNondistributableArtifactsHostnames,
                        c->InsecureRegistryCIDRs, c->IndexConfigs, c->Mirrors};
  base::Error err = base::json::Codec<serviceConfigFields>::Decode(in, &f);
  // The moves run even when err is set, because f was filled with copies and c takes whatever f
  // holds by then.
  c->AllowNondistributableArtifactsCIDRs = std::move(f.AllowNondistributableArtifactsCIDRs);
  c->AllowNondistributableArtifactsHostnames = std::move(f.AllowNondistributableArtifactsHostnames);
  c->InsecureRegistryCIDRs = std::move(f.InsecureRegistryCIDRs);
  c->IndexConfigs = std::move(f.IndexConfigs);
  c->Mirrors = std::move(f.Mirrors);
  return err;
}

}  // namespace engine::api::types::registry
