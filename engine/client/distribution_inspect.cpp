// What a registry holds for an image, asked through the engine.
#include "engine/api/types/registry/registry.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/path_segments.h"

namespace engine::client {

namespace registry = api::types::registry;

std::pair<registry::DistributionInspect, base::Error> Client::DistributionInspect(
    const base::Context& ctx, std::string_view image, std::string_view encodedRegistryAuth) {
  if (image.empty()) return {registry::DistributionInspect{}, base::Make<objectNotFoundError>("distribution", "")};
  if (auto err = refuseDotSegments("image", image)) return {registry::DistributionInspect{}, err};
  if (auto err = NewVersionError(ctx, "1.30", "distribution inspect")) return {registry::DistributionInspect{}, err};
  base::http::Header headers;
  // Unlike the image operations, no header at all without credentials.
  if (!encodedRegistryAuth.empty()) headers.Set("X-Registry-Auth", std::string(encodedRegistryAuth));
  return decodeJSONAnswer<registry::DistributionInspect>(
      get(ctx, "/distribution/" + std::string(image) + "/json", {}, headers));
}

}  // namespace engine::client
