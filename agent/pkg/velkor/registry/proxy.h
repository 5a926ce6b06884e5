// The private-registry pull proxy: a pull (POST /images/create?fromImage=)
// of an image on one of the configured registries whose repository path
// matches one of the allowed globs is fetched on this machine, with the
// caller's X-Registry-Auth credentials, and uploaded into the engine behind
// as an image archive (POST /images/load); every other pull passes on
// unchanged. The client then gets one progress line, "Downloaded newer
// image for <name>".
//
//   auto mw = registry::ProxyMiddleware(cfg.PrivateImageProxyConfig, logs::Logger());
//   if (!mw) return base::Wrap(mw.error(), "registry proxy creation");
//
// The middleware holds only what it was built with; any number of pulls may
// pass at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/config/settings.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/middleware.h"
#include "agent/pkg/velkor/registry/client.h"
#include "agent/pkg/velkor/registry/reference.h"

namespace agent::velkor::registry {

// What the registry client gets besides the settings; the defaults reach
// registries through the system roots and the real clock.
struct ProxyOptions {
  // Extra trusted authorities (PEM).
  std::string ca_pem;
  // Replaces the registry client's transport.
  base::http::RoundTripperPtr transport;
  base::Clock* clock = &base::RealClock();
  base::Duration retry_delay = std::chrono::seconds(1);
};

// The route middleware. Fails with "parse private registry url (%s): %w"
// for a URL that does not parse.
[[nodiscard]] base::Result<Middleware> ProxyMiddleware(const config::PrivateImageProxyConfig& cfg, logs::Slog logger,
                                                       ProxyOptions opts = {});

// An image resolved on its registry, its layers not yet fetched.
struct ImageHandle {
  std::shared_ptr<Client> client;
  ResolvedImage image;
};

// Resolves ref on its registry with the credentials of auth_header (the
// X-Registry-Auth value: URL-safe Base64 of the credential record; one that
// cannot be read is logged and the pull goes on anonymously).
[[nodiscard]] base::Result<ImageHandle> fetchImage(const base::Context& ctx, const ImageReference& ref,
                                                   const std::optional<Platform>& platform, bool insecure,
                                                   const std::string& auth_header, const std::string& user_agent,
                                                   const ProxyOptions& opts, const logs::Slog& logger);

// The credentials of an X-Registry-Auth value, or none (logged) when it
// cannot be decoded or read.
std::optional<Credentials> DecodeAuthHeader(const std::string& header, const logs::Slog& logger);

// The user agent sent to the registry: the agent's own, then
// "UpstreamClient(<caller's>)" with "(", ")", ";" and "\" escaped.
std::string wrapUserAgent(const std::string& upstream);

}  // namespace agent::velkor::registry
