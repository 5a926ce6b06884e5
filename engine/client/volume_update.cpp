// Updating a cluster volume.
#include "engine/api/types/drove/common.h"
#include "engine/api/types/volume/volume.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace volume = api::types::volume;

base::Error Client::VolumeUpdate(const base::Context& ctx, std::string_view volumeID,
                                 const api::types::drove::Version& version, const volume::UpdateOptions& options) {
  // The ID is checked before the version, so a blank one fails without even the ping that
  // negotiation may send.
  auto id = trimID("volume", volumeID);
  if (!id) return id.error();
  if (auto err = NewVersionError(ctx, "1.42", "volume update")) return err;
  base::url::Values query;
  // The version index goes in the query and the options in the body: index 42 gives `version=42`,
  // a default version `version=0`.
  query.Set("version", version.String());
  ServerResponse r = put(ctx, "/volumes/" + *id, query, options);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
