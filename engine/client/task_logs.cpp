// Reading a task's output.
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/drove_logs.h"
#include "engine/client/path_segments.h"
#include "engine/client/response.h"

namespace engine::client {

base::Result<base::http::BodyPtr> Client::TaskLogs(const base::Context& ctx, std::string_view taskID,
                                                   const api::types::container::LogsOptions& options) {
  // The id goes into the path as given, blank or not (the engine answers
  // for it); only "." and ".." segments, which would reach another route,
  // are refused.
  if (auto err = refuseDotSegments("task", taskID)) return err;
  auto query = droveLogsQuery(options);
  if (!query) return query.error();
  ServerResponse r = get(ctx, "/tasks/" + std::string(taskID) + "/logs", *query);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->body;
}

}  // namespace engine::client
