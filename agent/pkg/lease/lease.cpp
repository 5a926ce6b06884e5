/*
 * Takes connect endpoints from the service's JSON to the list of URLs that may be tried. A bad
 * address does not spoil the lease: its URL is left unset, and later steps have to check for that
 * before they use it. The filters hold no state of their own, so a lease can carry one for as long
 * as it lives.
 */
#include "agent/pkg/lease/lease.h"

#include "agent/pkg/logs/logs.h"
#include "base/json/codec.h"

namespace agent::lease {

void JsonEncode(base::json::Output& out, const ParsedURL& u) {
  if (!u.url) {
    out.Null();
    return;
  }
  out.String(u.url->String());
}

base::Error JsonDecode(base::json::Input& in, ParsedURL* u) {
  std::string text;
  if (!in.ReadString(&text, "ParsedURL")) return base::Error();
  auto parsed = base::url::Parse(text);
  if (!parsed) {
    logs::Logger().Warn("Failed to parse connection endpoint URI", "err", parsed.error(), "uri", text);
    // Clears a URL left from an earlier decode into the same record.
    u->url.reset();
    return base::Error();
  }
  u->url = std::move(*parsed);
  return base::Error();
}

std::string JsonTypeName(base::json::Tag<ParsedURL>) { return "lease.ParsedURL"; }

std::vector<base::url::URL> SpecificEndpointsLease::Endpoints() const {
  std::vector<base::url::URL> out;
  for (const auto& e : Lease.ConnectEndpoints) {
    // Two cases: the uri was absent or null, or it was there but did not parse.
    if (!e.URI || !e.URI->url) continue;
    // An empty filter accepts everything; calling an empty std::function would throw.
    if (accept && !accept(e)) continue;
    out.push_back(*e.URI->url);
  }
  return out;
}

SpecificEndpointsLease WithSpecificEndpoints(Lease lease, EndpointFilter accept) {
  return SpecificEndpointsLease{std::move(lease), std::move(accept)};
}

SpecificEndpointsLease WithAllEndpoints(Lease lease) {
  return WithSpecificEndpoints(std::move(lease), [](const Endpoint&) { return true; });
}

EndpointFilter OnlyTunneled(bool tunnel) {
  if (tunnel) return [](const Endpoint& e) { return isWebsocket(e); };
  return [](const Endpoint&) { return true; };
}

bool isWebsocket(const Endpoint& endpoint) {
  if (!endpoint.URI || !endpoint.URI->url) return false;
  const std::string& s = endpoint.URI->url->scheme;
  return s == "ws" || s == "wss";
}

}  // namespace agent::lease
