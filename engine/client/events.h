// The query of an events call (Client::Events follows the stream itself):
// since and until as engine timestamps, and the filters in the form the
// client's API version reads.
//
//   auto q = client::buildEventsQueryParams(cli->ClientVersion(), opts);
//   if (!q) return q.error();
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/url/values.h"
#include "engine/api/types/events/events.h"

namespace engine::client {

// "since" and "until" (GetTimestamp of each, against the time now) when
// set, and "filters" when there are any. Fails with GetTimestamp's error.
[[nodiscard]] base::Result<base::url::Values> buildEventsQueryParams(std::string_view version,
                                                                     const api::types::events::ListOptions& options);

}  // namespace engine::client
