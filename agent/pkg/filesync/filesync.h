// Bind-mounted folders reach cloud workers through file-sync sessions: one
// session per local folder, two ways to a new folder on the worker, labelled
// "remote" with the worker's lease id. This header holds what callers build
// requests from: selections, the label, the worker URL and folder, the
// session configuration, and the SyncClient interface that the file-sync
// client implements.
//
//   auto id = client->CreateSync(ctx, "/Users/me/app",
//                                filesync::RemoteURL(lease, filesync::RandomRemotePath()),
//                                filesync::SyncLabels(lease));
//   client->FlushSyncs(ctx, filesync::ByIDs({*id}));
//
// Functions here may be called from any task.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rvsdk/ssh/client.h"
#include "syncengine/config.h"
#include "syncengine/selection.h"
#include "syncengine/session.h"

namespace agent::filesync {

using Selection = syncengine::Selection;
using SessionState = syncengine::SessionState;

// The label every session of the program carries, valued with the remote id.
inline constexpr char kRemoteLabel[] = "remote";

Selection All();
Selection ByIDs(std::vector<std::string> ids);
// The sessions whose label "remote" is id ("remote=<id>").
Selection ForRemote(const std::string& id);
std::map<std::string, std::string> SyncLabels(const std::string& id);

// "root@<id>:22:<path>": the host is the registry key of the worker's SSH
// connection, never resolved or dialed.
std::string RemoteURL(const std::string& id, const std::string& path);

// The folder on the worker below which sessions' folders are made. Default
// "/var/lib/velkor/qvsync"; a setting so that a test worker on this machine
// can use a temporary folder.
std::string RemoteRootDir();
void SetRemoteRootDir(std::string dir);
// RemoteRootDir(), "/" and a new random UUID.
std::string RandomRemotePath();

// The configuration of every session the program creates: two-way-resolved,
// portable watching and permissions, 1 s polling; local defaults 0644/0755,
// worker defaults 0666/0777.
syncengine::Configuration SessionConfiguration();

// What the bind-mount middleware and the lease actors use of the file-sync
// client. Implementations may be used by several tasks at once.
class SyncClient {
 public:
  virtual ~SyncClient() = default;
  [[nodiscard]] virtual base::Result<std::string> CreateSync(const base::Context& ctx, const std::string& local_path,
                                                             const std::string& remote_url,
                                                             const std::map<std::string, std::string>& labels) = 0;
  [[nodiscard]] virtual base::Error FlushSyncs(const base::Context& ctx, const Selection& selection) = 0;
  [[nodiscard]] virtual base::Result<std::vector<SessionState>> ListSyncs(const base::Context& ctx,
                                                                          const Selection& selection) = 0;
  [[nodiscard]] virtual base::Error PauseSyncs(const base::Context& ctx, const Selection& selection) = 0;
  virtual void RegisterRemoteClient(const std::string& remote_id, rvsdk::ssh::ClientPtr ssh_client) = 0;
  [[nodiscard]] virtual base::Error ResumeSyncs(const base::Context& ctx, const Selection& selection) = 0;
  virtual void UnregisterRemoteClient(const std::string& remote_id) = 0;
};

}  // namespace agent::filesync
