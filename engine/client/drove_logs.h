// The log query shared by the task and service log operations.
//
//   auto query = client::droveLogsQuery(options);
//   if (!query) return query.error();   // Since did not read
#pragma once

#include "base/result.h"
#include "base/url/values.h"
#include "engine/api/types/container/options.h"

namespace engine::client {

// stdout, stderr, since (Since converted against the current time),
// timestamps, details, follow and tail (always, also when empty); Until is
// not sent. Fails with the timestamp conversion's own error.
[[nodiscard]] base::Result<base::url::Values> droveLogsQuery(const api::types::container::LogsOptions& options);

}  // namespace engine::client
