/*
 * Builds the query of a log request: flags are added only when set, and a Since that cannot be
 * read ends the build before any query is returned.
 */
#include "engine/client/drove_logs.h"

#include "base/clock.h"
#include "engine/api/types/events/timestamp.h"

namespace engine::client {

base::Result<base::url::Values> droveLogsQuery(const api::types::container::LogsOptions& options) {
  base::url::Values query;
  if (options.ShowStdout) query.Set("stdout", "1");
  if (options.ShowStderr) query.Set("stderr", "1");
  if (!options.Since.empty()) {
    auto ts = api::types::events::GetTimestamp(options.Since, base::RealClock().Now());
    if (!ts) return ts.error();
    query.Set("since", *ts);
  }
  if (options.Timestamps) query.Set("timestamps", "1");
  if (options.Details) query.Set("details", "1");
  if (options.Follow) query.Set("follow", "1");
  // Set without a test, so default options encode as "tail=".
  query.Set("tail", options.Tail);
  return query;
}

}  // namespace engine::client
