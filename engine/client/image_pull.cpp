// Fetching an image from its registry: create (the plain form the desktop's
// self-check uses) and pull (with the privilege retry).
#include "engine/api/types/image/options.h"
#include "base/strings.h"
#include "engine/client/client.h"
#include "engine/client/image_request.h"
#include "engine/client/request_body.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace image = api::types::image;

namespace {

// fromImage, tag (unless every tag is wanted) and platform of a pull.
base::url::Values pullQuery(const engine::registry::Reference& ref, bool all, std::string_view platform) {
  base::url::Values query;
  query.Set("fromImage", ref.Name());
  // With all set, even a tag written in the reference is dropped: nginx:1.27 then sends only
  // fromImage. Otherwise a bare nginx sends latest, and a reference with a digest sends the digest
  // under this key.
  if (!all) query.Set("tag", tagForPull(ref));
  if (!platform.empty()) query.Set("platform", base::ToLower(platform));
  return query;
}

}  // namespace

base::Result<base::http::BodyPtr> Client::ImageCreate(const base::Context& ctx, std::string_view parentReference,
                                                      const image::CreateOptions& options) {
  auto ref = engine::registry::ParseNormalizedNamed(parentReference);
  if (!ref) return ref.error();
  base::http::Header headers;
  // Set without a test for empty, so a caller with no credentials still sends the header, with an
  // empty value.
  headers.Set("X-Registry-Auth", options.RegistryAuth);
  // Posts once with no privilege retry, and passes false because the create options have no All.
  return answerStream(post(ctx, "/images/create", pullQuery(*ref, false, options.Platform), nullptr, headers));
}

base::Result<base::http::BodyPtr> Client::ImagePull(const base::Context& ctx, std::string_view refStr,
                                                    const image::PullOptions& options) {
  auto ref = engine::registry::ParseNormalizedNamed(refStr);
  if (!ref) return ref.error();
  // Built once, outside the callback, so a retried request has the same query as the first and
  // differs only in its headers.
  const base::url::Values query = pullQuery(*ref, options.All, options.Platform);
  return answerStream(sendWithPrivilegeRetry(ctx, options.RegistryAuth, options.PrivilegeFunc,
                                             [&](const base::http::Header& headers) {
                                               // The retry helper supplies the headers, so the
                                               // credentials of each attempt arrive here ready
                                               // made.
                                               return post(ctx, "/images/create", query, nullptr, headers);
                                             }));
}

}  // namespace engine::client
