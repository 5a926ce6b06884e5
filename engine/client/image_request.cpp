/*
 * Sends a registry request through a function the caller supplies, repeats it with fresh
 * credentials after an unauthorized answer, and turns the final answer into an open body or an
 * error. The supplied function must build its whole request from the headers it is given, because
 * it may run again.
 */
#include "engine/client/image_request.h"

#include "engine/client/errdefs.h"
#include "engine/client/platform.h"
#include "engine/client/query.h"
#include "engine/client/response.h"

namespace engine::client {

namespace ocispec = api::types::ocispec;

ServerResponse sendWithPrivilegeRetry(const base::Context& ctx, std::string_view registryAuth,
                                      const api::types::image::RequestPrivilegeFunc& privilegeFunc,
                                      const std::function<ServerResponse(const base::http::Header&)>& send) {
  base::http::Header headers;
  headers.Set("X-Registry-Auth", std::string(registryAuth));
  ServerResponse r = send(headers);
  // A second unauthorized answer is returned as it is, so bad new credentials cannot cause a loop.
  if (!r.err || !IsUnauthorized(r.err) || !privilegeFunc) return r;
  ensureReaderClosed(r.resp);
  auto auth = privilegeFunc(ctx);
  if (!auth) return {nullptr, auth.error()};
  headers.Set("X-Registry-Auth", *auth);
  return send(headers);
}

std::string tagForPull(const engine::registry::Reference& ref) {
  if (ref.IsDigested()) return ref.Digest();
  return engine::registry::TagNameOnly(ref).Tag();
}

base::Result<base::http::BodyPtr> answerStream(ServerResponse r) {
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->body;
}

}  // namespace engine::client
