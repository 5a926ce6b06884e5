// Removing a node from the cluster.
#include "engine/api/types/drove/node.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace drove = api::types::drove;

base::Error Client::NodeRemove(const base::Context& ctx, std::string_view nodeID,
                               const drove::NodeRemoveOptions& options) {
  auto id = trimID("node", nodeID);
  if (!id) return id.error();
  base::url::Values query;
  if (options.Force) query.Set("force", "1");
  ServerResponse r = delete_(ctx, "/nodes/" + *id, query);
  // The answer is closed before r.err is looked at, so success and failure both release it.
  // Without Force the query stays empty; the parameter is left out and not sent as "0".
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
