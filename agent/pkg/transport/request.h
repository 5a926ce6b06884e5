// A GET of a JSON resource of the cloud API through a cloud client: the
// "Accept: application/json" header, only statuses 200 to 204 accepted,
// the whole body (at most kMaxAnswer bytes) returned for the caller to
// decode.
//
//   auto body = transport::GetJSON(ctx, client, base_url.Parse("/settings"));
//   if (!body) return base::Wrap(body.error(), "settings");
#pragma once

#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/http/client.h"
#include "base/url/url.h"

namespace agent::transport {

// The largest answer GetJSON takes, as the lease and zone-list calls do: a
// larger one is no answer of the cloud API, and is never held in memory.
inline constexpr size_t kMaxAnswer = size_t{8} << 20;

// Fails with the client's error, "response error for <url with the
// password hidden>: unexpected status: <code>" (the answer drained a
// little and closed), or "read answer of GET <url>: <cause>", "data larger
// than 8388608 bytes" for a larger answer (closed at that point).
[[nodiscard]] base::Result<std::string> GetJSON(const base::Context& ctx, const base::http::Client& client,
                                                const base::url::URL& url);

// text parsed as a URL. A built-in or configured address of a cloud client
// that does not parse leaves nothing to run on: message is logged at error
// with the text and the parse error, and the program ends.
base::url::URL MustParseURL(const logs::Slog& logger, const std::string& text, const char* message);

}  // namespace agent::transport
