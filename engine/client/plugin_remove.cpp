// Removing a plugin.
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace types = api::types;

base::Error Client::PluginRemove(const base::Context& ctx, std::string_view name,
                                 const types::PluginRemoveOptions& options) {
  auto id = trimID("plugin", name);
  if (!id) return id.error();
  base::url::Values query;
  if (options.Force) query.Set("force", "1");
  ServerResponse r = delete_(ctx, "/plugins/" + *id, query);
  // Closed on success and failure alike, since r.resp goes no further than this method; a send
  // that failed leaves it null, which ensureReaderClosed accepts.
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
