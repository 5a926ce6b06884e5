// What changed in a container's file system.
#include "engine/api/types/container/change.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace container = api::types::container;

base::Result<std::vector<container::FilesystemChange>> Client::ContainerDiff(const base::Context& ctx,
                                                                             std::string_view containerID) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  auto [changes, err] = decodeJSONAnswer<std::vector<container::FilesystemChange>>(
      get(ctx, "/containers/" + *id + "/changes", {}));
  // A list that did not decode is no list at all.
  if (err) return err;
  return std::move(changes);
}

}  // namespace engine::client
