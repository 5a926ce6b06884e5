// Listing the cluster's tasks.
#include "engine/api/types/drove/task.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<std::vector<drove::Task>, base::Error> Client::TaskList(const base::Context& ctx,
                                                                  const drove::TaskListOptions& options) {
  // The filters are encoded before anything is sent. If that fails, the caller gets an empty list
  // with the encoding error, and the GET for /tasks never happens.
  auto [query, err] = getFiltersQuery(options.Filters);
  if (err) return {{}, err};
  return decodeJSONAnswer<std::vector<drove::Task>>(get(ctx, "/tasks", query));
}

}  // namespace engine::client
