// A GET of a JSON resource of the cloud API through a cloud client: the
// "Accept: application/json" header, only statuses 200 to 204 accepted,
// the whole body returned for the caller to decode.
//
//   auto body = transport::GetJSON(ctx, client, base_url.Parse("/settings"));
//   if (!body) return base::Wrap(body.error(), "settings");
#pragma once

#include <string>

#include "base/http/client.h"
#include "base/url/url.h"

namespace agent::transport {

// Fails with the client's error, or "response error for <url with the
// password hidden>: unexpected status: <code>" (the answer drained and
// closed).
[[nodiscard]] base::Result<std::string> GetJSON(const base::Context& ctx, const base::http::Client& client,
                                                const base::url::URL& url);

}  // namespace agent::transport
