// Joining an existing cluster, and leaving it.
#include "engine/api/types/drove/drove.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace drove = api::types::drove;

base::Error Client::DroveJoin(const base::Context& ctx, const drove::JoinRequest& req) {
  ServerResponse r = post(ctx, "/drove/join", {}, req);
  // The body of the answer is not used, so it is closed unread and the error alone tells whether
  // the join worked.
  ensureReaderClosed(r.resp);
  return r.err;
}

base::Error Client::DroveLeave(const base::Context& ctx, bool force) {
  base::url::Values query;
  // The parameter appears only when force is true, as force=1; otherwise the query stays empty.
  if (force) query.Set("force", "1");
  ServerResponse r = post(ctx, "/drove/leave", query, nullptr);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
