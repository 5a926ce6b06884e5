// A client of one repository of a container registry (the distribution
// API): it finds how to reach the registry (HTTPS; plain HTTP as well only
// for loopback hosts), answers its WWW-Authenticate challenge (Bearer token
// or Basic), resolves a tag or digest to one image (manifest, index entry
// for the platform, configuration) and opens its layers as verified
// streams. Requests answered 408, 499, 500, 502, 503 or 504, or failing
// with a temporary network error, are tried up to three times in all.
//
//   registry::Client c("reg.example:5000", "team/app", opts);
//   auto img = c.Resolve(ctx, "1.0", registry::Platform{"linux", "amd64"});
//   auto layer = c.OpenBlob(ctx, img->layers[0]);   // fails at the end on a digest mismatch
//
// One task at a time may use a client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/velkor/registry/reference.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "engine/registry/descriptor.h"

namespace agent::velkor::registry {

struct Credentials {
  std::string username;
  std::string password;
  // Exchanged for a token at the token endpoint (refresh-token grant).
  std::string identity_token;
  // Sent to the registry as the Bearer token itself.
  std::string registry_token;
};

// The token the client appends to the caller's user agent.
inline constexpr char ProductToken[] = "quorvane-registry-client/1.0";

struct ClientOptions {
  // Sent as the User-Agent, followed by ProductToken. Empty: ProductToken.
  std::string user_agent;
  // None: anonymous.
  std::optional<Credentials> credentials;
  // Accept any certificate (a fresh transport with no other settings).
  bool insecure_skip_verify = false;
  // Extra trusted authorities (PEM) besides the system roots.
  std::string ca_pem;
  // Replaces the transport built from the fields above (tests).
  base::http::RoundTripperPtr transport;
  // Waits between attempts: about delay, then 3 * delay (a tenth of jitter).
  base::Clock* clock = &base::RealClock();
  base::Duration retry_delay = std::chrono::seconds(1);
};

struct ResolvedImage {
  std::string manifest_digest;
  engine::registry::Descriptor config_descriptor;
  std::string config;  // the configuration's bytes
  std::vector<engine::registry::Descriptor> layers;
};

class Client {
 public:
  Client(std::string host, std::string repository, ClientOptions opts);

  // The image that identifier (a tag or "sha256:..." digest) names; from an
  // index, the entry for platform (linux/amd64 when none). Fails with the
  // registry's answer ("GET https://.../manifests/1.0: 404 Not Found:
  // MANIFEST_UNKNOWN: ..."), a network error, or a digest that does not
  // match what arrived.
  [[nodiscard]] base::Result<ResolvedImage> Resolve(const base::Context& ctx, const std::string& identifier,
                                                    const std::optional<Platform>& platform);

  // The blob's bytes as they arrive. A read fails once more bytes come than
  // the descriptor's size, and at the end when fewer came or their digest
  // differs.
  [[nodiscard]] base::Result<base::http::BodyPtr> OpenBlob(const base::Context& ctx,
                                                           const engine::registry::Descriptor& d);

  // "https" or "http" once the registry has been reached ("" before).
  const std::string& scheme() const { return scheme_; }

 private:
  base::Result<base::http::ResponsePtr> Send(const base::Context& ctx, const std::string& method,
                                             const std::string& url, const base::http::Header& header,
                                             bool authorize);
  base::Result<base::http::ResponsePtr> SendOnce(const base::Context& ctx, const std::string& method,
                                                 const std::string& url, const base::http::Header& header,
                                                 const std::string& authorization);
  base::Error Ping(const base::Context& ctx);
  base::Error Authorize(const base::Context& ctx, const base::http::Header& challenge_header);
  base::Result<std::string> FetchManifest(const base::Context& ctx, const std::string& identifier,
                                          std::string* media_type);
  base::Result<std::string> FetchSmallBlob(const base::Context& ctx, const engine::registry::Descriptor& d);

  std::string host_;
  std::string repository_;
  ClientOptions opts_;
  base::http::Client http_;
  std::string scheme_;
  std::string authorization_;  // the Authorization value for registry requests
};

}  // namespace agent::velkor::registry
