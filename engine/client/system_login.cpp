// Checking registry credentials through the engine.
#include "engine/api/types/registry/authconfig.h"
#include "engine/api/types/registry/registry.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace registry = api::types::registry;

// The credentials travel as the JSON body of POST /auth, with no query. A refusal by the engine
// comes back as the error, next to a default-constructed body, so callers must check the error
// first.
std::pair<registry::AuthenticateOKBody, base::Error> Client::RegistryLogin(const base::Context& ctx,
                                                                          const registry::AuthConfig& auth) {
  return decodeJSONAnswer<registry::AuthenticateOKBody>(post(ctx, "/auth", {}, auth));
}

}  // namespace engine::client
