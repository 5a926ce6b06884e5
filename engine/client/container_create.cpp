// Creating a container: the version gates and clean-ups that fit the
// request to the engine's API version, then the create request itself.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/strings.h"
#include "base/url/path.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace container = api::types::container;
namespace network = api::types::network;
namespace strslice = api::types::strslice;
namespace versions = api::types::versions;

namespace {

// Capabilities as the engine compares them: upper case with the "CAP_"
// prefix ("ALL" as it is), each once, sorted. None stays none (null).
std::optional<strslice::StrSlice> normalizeCapabilities(const std::optional<strslice::StrSlice>& caps) {
  if (!caps || caps->empty()) return std::nullopt;
  std::set<std::string> seen;
  strslice::StrSlice out;
  for (const auto& c : *caps) {
    std::string cap = base::ToUpper(c);
    if (cap != "ALL" && !cap.starts_with("CAP_")) cap = "CAP_" + cap;
    if (seen.insert(cap).second) out.push_back(std::move(cap));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool hasPerNetworkMacAddress(const network::NetworkingConfig* nc) {
  if (!nc || !nc->EndpointsConfig) return false;
  for (const auto& [name, ep] : *nc->EndpointsConfig) {
    if (ep && !ep->MacAddress.empty()) return true;
  }
  return false;
}

// The version gates, each only for a feature that is asked for.
base::Error checkCreateGates(Client& cli, const base::Context& ctx, const container::Config* config,
                             const network::NetworkingConfig* networkingConfig, const Platform* platform) {
  if (config && config->StopTimeout) {
    if (auto err = cli.NewVersionError(ctx, "1.25", "stop timeout")) return err;
  }
  if (platform) {
    if (auto err = cli.NewVersionError(ctx, "1.41", "specify container image platform")) return err;
  }
  if (config && config->Healthcheck && config->Healthcheck->StartInterval != 0) {
    if (auto err = cli.NewVersionError(ctx, "1.44", "specify health-check start interval")) return err;
  }
  if (hasPerNetworkMacAddress(networkingConfig)) {
    if (auto err = cli.NewVersionError(ctx, "1.44", "specify mac-address per network")) return err;
  }
  return base::Error();
}

// Fits hc (the request's own copy) to the engine at version.
base::Error cleanUpHostConfig(container::HostConfig& hc, const std::string& version, const Platform* platform) {
  // Engines before 1.25 cannot remove a container themselves; their
  // clients do it.
  if (versions::LessThan(version, "1.25")) hc.AutoRemove = false;
  // Only 1.40 and 1.41 know the kernel-memory limit and still honour it.
  if (versions::LessThan(version, "1.40") || !versions::LessThan(version, "1.42")) hc.KernelMemory = 0;
  if (platform && platform->OS == "linux" && versions::LessThan(version, "1.42")) hc.ConsoleSize = {0, 0};
  if (versions::LessThan(version, "1.44")) {
    for (const auto& m : hc.Mounts) {
      if (!m.BindOptions) continue;
      // A read-only mount whose sub-mounts stay writable would be a
      // surprise, so refuse rather than let an old engine ignore it.
      if (m.BindOptions->ReadOnlyForceRecursive)
        return base::New("bind-recursive=readonly requires API v1.44 or later");
      if (m.BindOptions->NonRecursive && versions::LessThan(version, "1.40"))
        return base::New("bind-recursive=disabled requires API v1.40 or later");
    }
  }
  hc.CapAdd = normalizeCapabilities(hc.CapAdd);
  hc.CapDrop = normalizeCapabilities(hc.CapDrop);
  return base::Error();
}

}  // namespace

std::pair<container::CreateResponse, base::Error> Client::ContainerCreate(
    const base::Context& ctx, const container::Config* config, const container::HostConfig* hostConfig,
    const network::NetworkingConfig* networkingConfig, const Platform* platform, std::string_view containerName) {
  // The gates and clean-ups below depend on the version, so settle it now
  // rather than with the request.
  if (auto err = checkVersion(ctx)) return {container::CreateResponse{}, err};
  if (auto err = checkCreateGates(*this, ctx, config, networkingConfig, platform))
    return {container::CreateResponse{}, err};

  const std::string version = ClientVersion();
  // The clean-ups work on the request's copies; the caller's records stay
  // as they were.
  container::CreateRequest body;
  if (config) body.Config = *config;
  if (hostConfig) {
    body.HostConfig = *hostConfig;
    if (auto err = cleanUpHostConfig(*body.HostConfig, version, platform)) return {container::CreateResponse{}, err};
  }
  // From 1.44 on the MAC address belongs to each network's endpoint.
  if (body.Config && !versions::LessThan(version, "1.44")) body.Config->MacAddress.clear();
  if (networkingConfig) body.NetworkingConfig = *networkingConfig;

  base::url::Values query;
  if (platform) {
    std::string p = base::url::JoinPaths({platform->OS, platform->Architecture, platform->Variant});
    if (!p.empty()) query.Set("platform", std::move(p));
  }
  if (!containerName.empty()) query.Set("name", std::string(containerName));

  return decodeJSONAnswer<container::CreateResponse>(post(ctx, "/containers/create", query, body));
}

}  // namespace engine::client
