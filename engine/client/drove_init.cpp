// Creating a cluster with this engine as its first manager.
#include "engine/api/types/drove/drove.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<std::string, base::Error> Client::DroveInit(const base::Context& ctx, const drove::InitRequest& req) {
  // The answer is the new node's id as a JSON string.
  return decodeJSONAnswer<std::string>(post(ctx, "/drove/init", {}, req));
}

}  // namespace engine::client
