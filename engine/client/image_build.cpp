// Building an image from a build context.
#include "base/encoding.h"
#include "base/json/codec.h"
#include "base/strings.h"
#include "engine/api/types/image/build.h"
#include "engine/client/client.h"
#include "engine/client/image_request.h"
#include "engine/client/response.h"

namespace engine::client {

namespace image = api::types::image;

namespace {

// Encodes value as JSON text under key. Set runs after a successful Marshal, so a failure leaves
// query untouched; the empty error on success tests false in the callers.
template <typename T>
base::Error setJSON(base::url::Values& query, const char* key, const T& value) {
  auto text = base::json::Marshal(value);
  if (!text) return text.error();
  query.Set(key, *text);
  return base::Error();
}

// The build's query, in the order the gates and encodings are checked.
base::Result<base::url::Values> imageBuildOptionsToQuery(Client& cli, const base::Context& ctx,
                                                         const image::ImageBuildOptions& options) {
  base::url::Values query;
  // Add keeps repeated values under one key, so two tags go out as two t entries, while Set leaves
  // a single value.
  for (const auto& t : options.Tags) query.Add("t", t);
  for (const auto& s : options.SecurityOpt) query.Add("securityopt", s);
  for (const auto& h : options.ExtraHosts) query.Add("extrahosts", h);
  if (options.SuppressOutput) query.Set("q", "1");
  if (!options.RemoteContext.empty()) query.Set("remote", options.RemoteContext);
  if (options.NoCache) query.Set("nocache", "1");
  // The engine removes intermediate containers unless told not to.
  if (!options.Remove) query.Set("rm", "0");
  if (options.ForceRemove) query.Set("forcerm", "1");
  if (options.PullParent) query.Set("pull", "1");
  if (options.Squash) {
    // The gate turns an API version below 1.25 into an error, so the build fails before sending
    // instead of silently losing the option.
    if (auto err = cli.NewVersionError(ctx, "1.25", "squash")) return err;
    query.Set("squash", "1");
  }
  // Lower-casing is for the comparison: "Default" is dropped as well, but "hyperv" goes out in the
  // caller's own spelling.
  if (!options.Isolation.empty() && base::ToLower(options.Isolation.str()) != "default")
    query.Set("isolation", options.Isolation.str());
  if (!options.CPUSetCPUs.empty()) query.Set("cpusetcpus", options.CPUSetCPUs);
  // Only the exact word: another spelling is a network's name.
  if (!options.NetworkMode.empty() && options.NetworkMode != "default") query.Set("networkmode", options.NetworkMode);
  if (!options.CPUSetMems.empty()) query.Set("cpusetmems", options.CPUSetMems);
  if (options.CPUShares != 0) query.Set("cpushares", std::to_string(options.CPUShares));
  if (options.CPUQuota != 0) query.Set("cpuquota", std::to_string(options.CPUQuota));
  if (options.CPUPeriod != 0) query.Set("cpuperiod", std::to_string(options.CPUPeriod));
  if (options.Memory != 0) query.Set("memory", std::to_string(options.Memory));
  // Zero means unset here, and a negative value still counts as set: -1 is sent as "-1".
  if (options.MemorySwap != 0) query.Set("memswap", std::to_string(options.MemorySwap));
  if (!options.CgroupParent.empty()) query.Set("cgroupparent", options.CgroupParent);
  if (options.ShmSize != 0) query.Set("shmsize", std::to_string(options.ShmSize));
  if (!options.Velkorfile.empty()) query.Set("velkorfile", options.Velkorfile);
  if (!options.Target.empty()) query.Set("target", options.Target);
  if (!options.Ulimits.empty()) {
    if (auto err = setJSON(query, "ulimits", options.Ulimits)) return err;
  }
  if (!options.BuildArgs.empty()) {
    if (auto err = setJSON(query, "buildargs", options.BuildArgs)) return err;
  }
  if (!options.Labels.empty()) {
    if (auto err = setJSON(query, "labels", options.Labels)) return err;
  }
  if (!options.CacheFrom.empty()) {
    if (auto err = setJSON(query, "cachefrom", options.CacheFrom)) return err;
  }
  if (!options.SessionID.empty()) query.Set("session", options.SessionID);
  if (!options.Platform.empty()) {
    if (auto err = cli.NewVersionError(ctx, "1.32", "platform")) return err;
    // "Linux/ARM64" is sent as "linux/arm64".
    query.Set("platform", base::ToLower(options.Platform));
  }
  if (!options.BuildID.empty()) query.Set("buildid", options.BuildID);
  if (!options.Version.empty()) query.Set("version", options.Version);
  // Presence decides, not length: an engaged but empty list is sent as "[]", unlike the
  // collections above, which are skipped when empty.
  if (options.Outputs) {
    if (auto err = setJSON(query, "outputs", *options.Outputs)) return err;
  }
  return query;
}

}  // namespace

// Sends buildContext as the body of a POST to /build and returns the answer's body unread. The
// query is built first, so a failed version gate or encoding returns before the build request. On
// success the body is still open and closing it falls to the caller.
base::Result<image::ImageBuildResponse> Client::ImageBuild(const base::Context& ctx, base::http::BodyPtr buildContext,
                                                           const image::ImageBuildOptions& options) {
  auto query = imageBuildOptionsToQuery(*this, ctx, options);
  if (!query) return query.error();

  // Always sent; no credentials are the JSON null.
  std::string authJSON = "null";
  if (!options.AuthConfigs.empty()) {
    auto text = base::json::Marshal(options.AuthConfigs);
    if (!text) return text.error();
    authJSON = std::move(*text);
  }
  base::http::Header headers;
  // The header carries the JSON in the URL variant of base64, so a reader must decode it with the
  // same variant.
  headers.Set("X-Registry-Config", base::Base64Encode(authJSON, base::kBase64URL));
  headers.Set("Content-Type", "application/x-tar");

  // buildContext is moved from here and must not be used further down.
  ServerResponse r = postRaw(ctx, "/build", *query, std::move(buildContext), headers);
  if (r.err) {
    // The caller receives just the error, so the response has to be released here.
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return image::ImageBuildResponse{.Body = r.resp->body, .OSType = r.resp->header.Get("Ostype")};
}

}  // namespace engine::client
