// Changing a config's name or labels (its data cannot change).
#include "engine/api/types/drove/config.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace drove = api::types::drove;

// The version goes in the query and the new spec in the body, so "abc" is posted to
// "/configs/abc/update?version=...". A blank ID or an unsupported version returns before that. The
// answer's body is closed unread, and just the error is returned.
base::Error Client::ConfigUpdate(const base::Context& ctx, std::string_view id, const drove::Version& version,
                                 const drove::ConfigSpec& config) {
  auto trimmed = trimID("config", id);
  if (!trimmed) return trimmed.error();
  if (auto err = NewVersionError(ctx, "1.30", "config update")) return err;
  base::url::Values query;
  query.Set("version", version.String());
  ServerResponse r = post(ctx, "/configs/" + *trimmed + "/update", query, config);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
