// Making an image from a tar stream, or from a file the engine fetches.
#include "engine/api/types/image/options.h"
#include "base/strings.h"
#include "engine/client/client.h"
#include "engine/client/image_request.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace image = api::types::image;

base::Result<base::http::BodyPtr> Client::ImageImport(const base::Context& ctx, const image::ImportSource& source,
                                                      std::string_view ref, const image::ImportOptions& options) {
  if (!ref.empty()) {
    // Only checked: the engine reads the text itself.
    if (auto named = engine::registry::ParseNormalizedNamed(ref); !named) return named.error();
  }
  base::url::Values query;
  if (!source.SourceName.empty()) query.Set("fromSrc", source.SourceName);
  if (!ref.empty()) query.Set("repo", std::string(ref));
  if (!options.Tag.empty()) query.Set("tag", options.Tag);
  if (!options.Message.empty()) query.Set("message", options.Message);
  if (!options.Platform.empty()) query.Set("platform", base::ToLower(options.Platform));
  for (const auto& change : options.Changes) query.Add("changes", change);
  return answerStream(postRaw(ctx, "/images/create", query, source.Source));
}

}  // namespace engine::client
