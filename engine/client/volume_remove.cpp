// Removing a volume.
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

base::Error Client::VolumeRemove(const base::Context& ctx, std::string_view volumeID, bool force) {
  auto id = trimID("volume", volumeID);
  if (!id) return id.error();
  base::url::Values query;
  if (force) {
    // Engines before 1.25 do not know the flag; they get a plain removal.
    if (auto err = checkVersion(ctx)) return err;
    if (api::types::versions::GreaterThanOrEqualTo(ClientVersion(), "1.25")) query.Set("force", "1");
  }
  ServerResponse r = delete_(ctx, "/volumes/" + *id, query);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
