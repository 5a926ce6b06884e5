// Inspecting a service.
#include "engine/api/types/drove/service.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace drove = api::types::drove;

// A blank ID fails before any request. insertDefaults is sent on every call, as "true" or "false",
// so the choice is explicit in the query. The string returned is the raw answer beside the decoded
// service.
std::tuple<drove::Service, std::string, base::Error> Client::ServiceInspectWithRaw(
    const base::Context& ctx, std::string_view serviceID, const drove::ServiceInspectOptions& options) {
  auto id = trimID("service", serviceID);
  if (!id) return {drove::Service{}, std::string(), id.error()};
  base::url::Values query;
  query.Set("insertDefaults", options.InsertDefaults ? "true" : "false");
  return decodeRawJSONAnswer<drove::Service>(get(ctx, "/services/" + *id, query));
}

}  // namespace engine::client
