// Storing a new config in the cluster.
#include "engine/api/types/drove/config.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace drove = api::types::drove;

// The version check comes first, and its error returns with an empty response before the POST is
// made. The spec travels as the request body, and decodeJSONAnswer turns the answer, or the
// request's error, into the returned pair.
std::pair<drove::ConfigCreateResponse, base::Error> Client::ConfigCreate(const base::Context& ctx,
                                                                         const drove::ConfigSpec& config) {
  if (auto err = NewVersionError(ctx, "1.30", "config create")) return {drove::ConfigCreateResponse{}, err};
  return decodeJSONAnswer<drove::ConfigCreateResponse>(post(ctx, "/configs/create", {}, config));
}

}  // namespace engine::client
