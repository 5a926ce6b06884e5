// Storing a new secret in the cluster.
#include "engine/api/types/drove/secret.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace drove = api::types::drove;

// A client pinned to 1.24 gets the version error and sends nothing. Past the gate, post's result
// goes to decodeJSONAnswer whole, error included, so there is no separate error branch here.
std::pair<drove::SecretCreateResponse, base::Error> Client::SecretCreate(const base::Context& ctx,
                                                                         const drove::SecretSpec& secret) {
  if (auto err = NewVersionError(ctx, "1.25", "secret create")) return {drove::SecretCreateResponse{}, err};
  return decodeJSONAnswer<drove::SecretCreateResponse>(post(ctx, "/secrets/create", {}, secret));
}

}  // namespace engine::client
