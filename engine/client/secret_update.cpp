// Changing a secret's name or labels (its data cannot change).
#include "engine/api/types/drove/secret.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace drove = api::types::drove;

// The version's text goes in the query, so an index of 3 is sent as version=3, while the spec is
// the body. A blank ID or an old API version returns before any request, and the answer is closed
// whether or not it was an error.
base::Error Client::SecretUpdate(const base::Context& ctx, std::string_view id, const drove::Version& version,
                                 const drove::SecretSpec& secret) {
  auto trimmed = trimID("secret", id);
  if (!trimmed) return trimmed.error();
  if (auto err = NewVersionError(ctx, "1.25", "secret update")) return err;
  base::url::Values query;
  query.Set("version", version.String());
  ServerResponse r = post(ctx, "/secrets/" + *trimmed + "/update", query, secret);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
