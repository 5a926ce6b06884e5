// A GET of a JSON resource of the cloud API through a cloud client: the
// "Accept: application/json" header, only statuses 200 to 204 accepted,
// the whole body returned for the caller to decode.
//
//   auto body = transport::GetJSON(ctx, client, base_url.Parse("/settings"));
//   if (!body) return base::Wrap(body.error(), "settings");
#pragma once

#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/http/client.h"
#include "base/url/url.h"

namespace agent::transport {

// Fails with the client's error, or "response error for <url with the
// password hidden>: unexpected status: <code>" (the answer drained and
// closed).
[[nodiscard]] base::Result<std::string> GetJSON(const base::Context& ctx, const base::http::Client& client,
                                                const base::url::URL& url);

// text parsed as a URL. A built-in or configured address of a cloud client
// that does not parse leaves nothing to run on: message is logged at error
// with the text and the parse error, and the program ends.
base::url::URL MustParseURL(const logs::Slog& logger, const std::string& text, const char* message);

}  // namespace agent::transport
