// Inspecting a container.
#include "engine/api/types/container/container.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace container = api::types::container;

// A blank identifier returns before any request, with an empty response beside the error.
// Otherwise decodeJSONAnswer consumes the answer, so a failed request and a failed decode come
// back through the same error slot.
std::pair<container::InspectResponse, base::Error> Client::ContainerInspect(const base::Context& ctx,
                                                                           std::string_view containerID) {
  auto id = trimID("container", containerID);
  if (!id) return {container::InspectResponse{}, id.error()};
  return decodeJSONAnswer<container::InspectResponse>(get(ctx, "/containers/" + *id + "/json", {}));
}

// The string holds the body as received, so fields the response type does not know are still there
// for the caller.
std::tuple<container::InspectResponse, std::string, base::Error> Client::ContainerInspectWithRaw(
    const base::Context& ctx, std::string_view containerID, bool getSize) {
  auto id = trimID("container", containerID);
  if (!id) return {container::InspectResponse{}, std::string(), id.error()};
  base::url::Values query;
  // Without getSize the key is left out, not sent as 0.
  if (getSize) query.Set("size", "1");
  return decodeRawJSONAnswer<container::InspectResponse>(get(ctx, "/containers/" + *id + "/json", query));
}

}  // namespace engine::client
