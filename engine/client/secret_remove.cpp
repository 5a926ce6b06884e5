// Removing a secret.
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

base::Error Client::SecretRemove(const base::Context& ctx, std::string_view id) {
  auto trimmed = trimID("secret", id);
  if (!trimmed) return trimmed.error();
  if (auto err = NewVersionError(ctx, "1.25", "secret remove")) return err;
  ServerResponse r = delete_(ctx, "/secrets/" + *trimmed, {});
  // Runs before the error is looked at, because an error status such as 404 comes with an answer
  // that still has to be closed.
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
