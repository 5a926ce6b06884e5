// Reading the output of a service's tasks.
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/drove_logs.h"
#include "engine/client/response.h"

namespace engine::client {

base::Result<base::http::BodyPtr> Client::ServiceLogs(const base::Context& ctx, std::string_view serviceID,
                                                      const api::types::container::LogsOptions& options) {
  auto id = trimID("service", serviceID);
  if (!id) return id.error();
  // The options are turned into a query before the request, so an unreadable Since ends the call
  // with nothing sent.
  auto query = droveLogsQuery(options);
  if (!query) return base::Wrap(query.error(), "invalid value for \"since\"");
  ServerResponse r = get(ctx, "/services/" + *id + "/logs", *query);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  // The body is handed over still open and unread, so the caller reads the output from it and has
  // to close it.
  return r.resp->body;
}

}  // namespace engine::client
