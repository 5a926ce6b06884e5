// The bind-mount file sync for a cloud worker: a container create whose
// binds or bind mounts name local folders gets a two-way sync session per
// folder (an existing session of the worker that covers the folder is
// reused), flushed before the create goes on, and the engine receives the
// worker-side folder. Sources the worker provides itself pass unchanged;
// sources outside the allow list (by their text or by where their symbolic
// links lead) are refused with 400.
//
//   auto mw = velkor::MutagenMiddleware(sync_client, cfg.BindMounts.AllowList, lease_id, logger);
//
// Built once per worker connection; any number of creates may pass at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/filesync/filesync.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/middleware.h"

namespace agent::velkor {

using SyncClient = filesync::SyncClient;

Middleware MutagenMiddleware(std::shared_ptr<SyncClient> client, std::vector<std::string> allowList,
                             std::string remoteID, logs::Slog logger);

}  // namespace agent::velkor
