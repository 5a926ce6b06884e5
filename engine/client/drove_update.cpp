// Changing the cluster's settings, and rotating its tokens and unlock key.
#include "engine/api/types/drove/drove.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace drove = api::types::drove;

base::Error Client::DroveUpdate(const base::Context& ctx, const drove::Version& version, const drove::Spec& spec,
                                const drove::UpdateFlags& flags) {
  // The engine refuses the change when version is no longer the cluster's.
  base::url::Values query;
  query.Set("version", version.String());
  // Always all three, so the engine never falls back to its own defaults.
  query.Set("rotateWorkerToken", flags.RotateWorkerToken ? "true" : "false");
  query.Set("rotateManagerToken", flags.RotateManagerToken ? "true" : "false");
  query.Set("rotateManagerUnlockKey", flags.RotateManagerUnlockKey ? "true" : "false");
  ServerResponse r = post(ctx, "/drove/update", query, spec);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
