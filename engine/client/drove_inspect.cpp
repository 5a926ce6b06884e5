// Reading the cluster's settings and join tokens.
#include "engine/api/types/drove/drove.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<drove::Drove, base::Error> Client::DroveInspect(const base::Context& ctx) {
  return decodeJSONAnswer<drove::Drove>(get(ctx, "/drove", {}));
}

}  // namespace engine::client
