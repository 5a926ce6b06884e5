// Changing a node's role, availability, name or labels.
#include "engine/api/types/drove/node.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace drove = api::types::drove;

base::Error Client::NodeUpdate(const base::Context& ctx, std::string_view nodeID, const drove::Version& version,
                               const drove::NodeSpec& node) {
  auto id = trimID("node", nodeID);
  if (!id) return id.error();
  base::url::Values query;
  query.Set("version", version.String());
  // The version goes in the query and the spec alone forms the body. Nothing is fetched or merged
  // here, so the caller must pass the node's settings as it wants them sent.
  ServerResponse r = post(ctx, "/nodes/" + *id + "/update", query, node);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
