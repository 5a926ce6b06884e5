// Pushing an image's tag (or every tag) to its registry.
#include "base/json/codec.h"
#include "engine/api/types/image/options.h"
#include "engine/client/client.h"
#include "engine/client/image_request.h"
#include "engine/client/request_body.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace image = api::types::image;

namespace {

// The push's body: the engine expects a JSON object, and reads nothing
// from it.
struct emptyObject {};
// With no fields listed, the record encodes as an object without members.
QV_JSON_RECORD(emptyObject);

}  // namespace

// On success the caller gets the answer body still open and reads the push's output from it.
base::Result<base::http::BodyPtr> Client::ImagePush(const base::Context& ctx, std::string_view imageRef,
                                                    const image::PushOptions& options) {
  auto ref = engine::registry::ParseNormalizedNamed(imageRef);
  if (!ref) return ref.error();
  if (ref->IsDigested()) return base::New("cannot push a digest reference");
  const std::string name = ref->Name();
  base::url::Values query;
  // All leaves the tag key out even when imageRef names a tag. Otherwise a name without one gets
  // "latest", so "app" sends tag=latest and "app:1.2" sends tag=1.2.
  if (!options.All) query.Set("tag", engine::registry::TagNameOnly(*ref).Tag());
  if (options.Platform) {
    // The version is checked just when a platform is given, so a push without one still works with
    // engines older than 1.46.
    if (auto err = NewVersionError(ctx, "1.46", "platform")) return err;
    auto text = base::json::Marshal(*options.Platform);
    if (!text) return base::WrapWithText(text.error(), fmt::format("invalid platform: {}", text.error().Message()));
    query.Set("platform", *text);
  }
  const std::string path = "/images/" + name + "/push";
  // The lambda can run twice, so path and query must stay unchanged between sends.
  return answerStream(sendWithPrivilegeRetry(ctx, options.RegistryAuth, options.PrivilegeFunc,
                                             [&](const base::http::Header& headers) {
                                               return post(ctx, path, query, emptyObject{}, headers);
                                             }));
}

}  // namespace engine::client
