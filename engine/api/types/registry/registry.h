// The engine's registry settings as its system information reports them,
// and the answers of a registry login and of a distribution inspect.
//
//   auto cidr = registry::NetIPNet::Parse("10.0.0.0/8");   // Result<NetIPNet>
//   registry::ServiceConfig cfg;  cfg.InsecureRegistryCIDRs = {{*cidr}};
//   cfg.ExtraFields["Mirrors"] = ...;   // replaces the field of that key when written
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "engine/api/types/network/ip.h"
#include "engine/api/types/ocispec/ocispec.h"

namespace engine::api::types::registry {

// An IP network in JSON as the text of its CIDR notation ("10.0.0.0/8").
struct NetIPNet {
  // The network's address, host bits cleared; none in a zero value.
  std::optional<network::IP> IP;
  // The prefix length.
  int Bits = 0;
  // Written as dotted IPv4 with a mask of 32 bits (else IPv6, 128 bits).
  bool V4 = false;

  // Reads CIDR notation; the address's host bits are cleared
  // ("10.1.2.3/8" gives 10.0.0.0/8). Fails with "invalid CIDR address: <text>".
  [[nodiscard]] static base::Result<NetIPNet> Parse(std::string_view cidr);
  // "<address>/<prefix length>", or "<nil>" for a zero value.
  std::string String() const;

  friend bool operator==(const NetIPNet&, const NetIPNet&) = default;
};
// JSON: the text of String; reading parses CIDR notation and fails (leaving
// the value unchanged) as Parse does.
void JsonEncode(base::json::Output& out, const NetIPNet& n);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, NetIPNet* n);

// One registry as the engine is configured to use it.
struct IndexInfo {
  std::string Name;
  std::optional<std::vector<std::string>> Mirrors;
  bool Secure = false;
  bool Official = false;  // the public registry

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};
QV_JSON_RECORD(IndexInfo, QV_FIELD(Name), QV_FIELD(Mirrors, EmptyNotNull), QV_FIELD(Secure), QV_FIELD(Official));

// The engine's registry settings. Lists the engine may send as null or []
// are optional so that both pass through unchanged.
struct ServiceConfig {
  std::vector<NetIPNet> AllowNondistributableArtifactsCIDRs;
  std::vector<std::string> AllowNondistributableArtifactsHostnames;
  std::optional<std::vector<NetIPNet>> InsecureRegistryCIDRs;
  std::optional<std::map<std::string, IndexInfo>> IndexConfigs;
  std::optional<std::vector<std::string>> Mirrors;
  // Keys written beside the fields above, replacing a field of the same
  // key; never read.
  std::map<std::string, base::json::Value> ExtraFields;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};
// Writing gives the fields merged with ExtraFields, keys sorted; reading
// reads the fields alone.
void JsonEncode(base::json::Output& out, const ServiceConfig& c);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ServiceConfig* c);

// The answer of a login.
struct AuthenticateOKBody {
  // A token to use instead of the password from now on, when the registry
  // gives one.
  std::string IdentityToken;
  std::string Status;  // "Login Succeeded"

  friend bool operator==(const AuthenticateOKBody&, const AuthenticateOKBody&) = default;
};
QV_JSON_RECORD(AuthenticateOKBody, QV_FIELD(IdentityToken, "IdentityToken"), QV_FIELD(Status, "Status"));

// What the registry holds for an image: its manifest's descriptor and the
// platforms it is available for.
struct DistributionInspect {
  ocispec::Descriptor Descriptor;
  std::vector<ocispec::Platform> Platforms;

  friend bool operator==(const DistributionInspect&, const DistributionInspect&) = default;
};
QV_JSON_RECORD(DistributionInspect, QV_FIELD(Descriptor, "Descriptor"), QV_FIELD(Platforms, "Platforms"));

}  // namespace engine::api::types::registry
