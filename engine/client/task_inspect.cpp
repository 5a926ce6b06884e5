// Inspecting a cluster task.
#include "engine/api/types/drove/task.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace drove = api::types::drove;

std::tuple<drove::Task, std::string, base::Error> Client::TaskInspectWithRaw(const base::Context& ctx,
                                                                             std::string_view taskID) {
  // The id is trimmed and checked before the path is built; a refused one returns an empty task,
  // empty raw text and the reason, and no request goes out.
  auto id = trimID("task", taskID);
  if (!id) return {drove::Task{}, std::string(), id.error()};
  return decodeRawJSONAnswer<drove::Task>(get(ctx, "/tasks/" + *id, {}));
}

}  // namespace engine::client
