// API version negotiation, the versioned request target and the version
// gate.
#include "base/url/path.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"

namespace engine::client {

namespace versions = api::types::versions;

base::Error Client::checkVersion(const base::Context& ctx) {
  if (manualOverride || !negotiateVersion || negotiated.load()) return base::Error();
  std::lock_guard<std::mutex> lk(negotiateLock);
  // Another caller may have finished while this one waited.
  if (negotiated.load()) return base::Error();
  auto [ping, err] = Ping(ctx);
  if (err) return err;
  negotiateAPIVersionPing(ping);
  return base::Error();
}

void Client::negotiateAPIVersionPing(const client::Ping& ping) {
  std::string server = ping.APIVersion.empty() ? std::string(fallbackAPIVersion) : ping.APIVersion;
  {
    std::lock_guard<std::mutex> lk(versionMu);
    if (version.empty()) version = DefaultAPIVersion;
    // Never raise the version: the client may not know what a newer one means.
    if (versions::LessThan(server, version)) version = server;
  }
  if (negotiateVersion) negotiated.store(true);
}

void Client::NegotiateAPIVersion(const base::Context& ctx) {
  if (manualOverride) return;
  std::lock_guard<std::mutex> lk(negotiateLock);
  auto [ping, err] = Ping(ctx);
  if (err) return;
  negotiateAPIVersionPing(ping);
}

void Client::NegotiateAPIVersionPing(const client::Ping& ping) {
  if (manualOverride) return;
  std::lock_guard<std::mutex> lk(negotiateLock);
  negotiateAPIVersionPing(ping);
}

std::string Client::getAPIPath(const base::Context& ctx, std::string_view path, const base::url::Values& query) {
  // The request goes out with the version it has; a failed ping shows in
  // the request's own failure.
  checkVersion(ctx).Ignore();
  std::string v = ClientVersion();
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  base::url::URL u;
  if (!v.empty()) {
    std::string seg = "/v" + v;
    u.path = base::url::JoinPaths({basePath, seg, path});
  } else {
    u.path = base::url::JoinPaths({basePath, path});
  }
  u.raw_query = query.Encode();
  return u.String();
}

base::Error Client::NewVersionError(const base::Context& ctx, std::string_view versionRequired,
                                    std::string_view feature) {
  if (auto err = checkVersion(ctx)) return err;
  std::string v = ClientVersion();
  if (!v.empty() && versions::LessThan(v, versionRequired))
    return base::Errorf("{} requires API version {}, but the Velkor daemon API version is {}", base::Quote(feature),
                        versionRequired, v);
  return base::Error();
}

}  // namespace engine::client
