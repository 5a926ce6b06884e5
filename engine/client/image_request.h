// Steps shared by the image operations: the registry-auth header with one
// retry on fresh credentials, and platforms in the engine's query forms.
//
//   auto r = sendWithPrivilegeRetry(ctx, opts.RegistryAuth, opts.PrivilegeFunc,
//                                   [&](const base::http::Header& h) { return post(ctx, path, q, nullptr, h); });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "engine/api/types/image/options.h"
#include "engine/api/types/ocispec/ocispec.h"
#include "engine/client/client.h"
#include "engine/registry/reference.h"

namespace engine::client {

// Sends with "X-Registry-Auth" = registryAuth (also when empty). When the
// answer is unauthorized and privilegeFunc is set, asks it once for new
// credentials and sends once more with them; its error is returned as it
// is. The first answer is closed before the second request.
ServerResponse sendWithPrivilegeRetry(const base::Context& ctx, std::string_view registryAuth,
                                      const api::types::image::RequestPrivilegeFunc& privilegeFunc,
                                      const std::function<ServerResponse(const base::http::Header&)>& send);

// The "tag" of a pull: the digest when ref has one, else its tag ("latest"
// when it names none).
std::string tagForPull(const engine::registry::Reference& ref);

// The answer body for the caller, or the request's error with the answer
// closed.
[[nodiscard]] base::Result<base::http::BodyPtr> answerStream(ServerResponse r);

}  // namespace engine::client
