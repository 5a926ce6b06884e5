// The lease records: the lease service's answer (a worker's id, where its
// extensions go, the endpoints to connect to), the lease handed to the
// connection kit with the endpoints it may use, and the lease of a local
// engine.
//
//   auto l = lease::WithSpecificEndpoints(lease, lease::OnlyTunneled(use_ws));
//   for (const auto& u : l.Endpoints()) try(u);
//
// Records are values; share them freely between tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/url/url.h"

namespace agent::lease {

// A URL read from and written as a JSON string. A string that does not
// parse leaves no URL (a warning is logged) and does not fail the decode;
// a value that is not a string does.
struct ParsedURL {
  std::optional<base::url::URL> url;
  friend bool operator==(const ParsedURL&, const ParsedURL&) = default;
};
void JsonEncode(base::json::Output& out, const ParsedURL& u);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ParsedURL* u);
std::string JsonTypeName(base::json::Tag<ParsedURL>);

struct Endpoint {
  std::optional<ParsedURL> URI;  // absent (null) allowed
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
QV_JSON_RECORD(Endpoint, QV_FIELD(URI, "uri"));

struct Lease {
  std::string ID;  // also the worker's id
  std::string LeaseExtensionEndpoint;
  std::vector<Endpoint> ConnectEndpoints;  // in the order to try
  friend bool operator==(const Lease&, const Lease&) = default;
};
QV_JSON_RECORD(Lease, QV_FIELD(ID, "id"), QV_FIELD(LeaseExtensionEndpoint, "leaseExtensionEndpoint"),
               QV_FIELD(ConnectEndpoints, "connectEndpoints"));

// Decides whether an endpoint may be used.
using EndpointFilter = std::function<bool(const Endpoint&)>;

// A lease with the endpoints the connection kit may try.
struct SpecificEndpointsLease {
  lease::Lease Lease;
  EndpointFilter accept;
  // Copies of the accepted endpoint URLs in the answer's order; endpoints
  // without a URL are left out.
  std::vector<base::url::URL> Endpoints() const;
};

SpecificEndpointsLease WithSpecificEndpoints(Lease lease, EndpointFilter accept);
// Accepts every endpoint.
SpecificEndpointsLease WithAllEndpoints(Lease lease);
// With tunnel set, only websocket endpoints (ws, wss); otherwise all.
EndpointFilter OnlyTunneled(bool tunnel);
// True when the endpoint's URL scheme is exactly "ws" or "wss".
bool isWebsocket(const Endpoint& endpoint);

// The lease of a local engine (no worker behind it).
struct LocalLease {
  std::string ID;
  struct RuntimeInfo {
    std::string Name;  // the engine's context name
    std::string Host;  // its address
    friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
  } Runtime;
  friend bool operator==(const LocalLease&, const LocalLease&) = default;
};

}  // namespace agent::lease
