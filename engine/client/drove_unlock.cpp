// Unlocking a locked manager, and reading the key that does it.
#include "engine/api/types/drove/drove.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace drove = api::types::drove;

base::Error Client::DroveUnlock(const base::Context& ctx, const drove::UnlockRequest& req) {
  ServerResponse r = post(ctx, "/drove/unlock", {}, req);
  ensureReaderClosed(r.resp);
  return r.err;
}

std::pair<drove::UnlockKeyResponse, base::Error> Client::DroveGetUnlockKey(const base::Context& ctx) {
  return decodeJSONAnswer<drove::UnlockKeyResponse>(get(ctx, "/drove/unlockkey", {}));
}

}  // namespace engine::client
