/*
 * Builds the values that callers hand to the file-sync client: selections, labels, worker URLs and
 * folders, and the session configuration. The one piece of shared state is the worker's root
 * folder, kept behind a mutex. RandomRemotePath reads it afresh through RemoteRootDir, so a change
 * reaches only paths made afterwards.
 */
#include "agent/pkg/filesync/filesync.h"

#include <mutex>

#include <fmt/core.h>

#include "base/crypto.h"
#include "syncengine/version.h"

namespace agent::filesync {
namespace {

struct RootSetting {
  std::mutex mu;  // guards dir
  std::string dir = std::string("/var/lib/velkor/") + syncengine::kName;
};

RootSetting& Root() {
  // Made on first use and never destroyed, so static initialisers and code running at exit can
  // still use it.
  static RootSetting* r = new RootSetting;
  return *r;
}

}  // namespace

Selection All() { return Selection::All(); }
Selection ByIDs(std::vector<std::string> ids) { return Selection::ByIDs(std::move(ids)); }
Selection ForRemote(const std::string& id) { return Selection::ForLabels(fmt::format("{}={}", kRemoteLabel, id)); }
std::map<std::string, std::string> SyncLabels(const std::string& id) { return {{kRemoteLabel, id}}; }

std::string RemoteURL(const std::string& id, const std::string& path) { return fmt::format("root@{}:22:{}", id, path); }

std::string RemoteRootDir() {
  std::lock_guard lock(Root().mu);
  return Root().dir;
}

// "/tmp/w//" is stored as "/tmp/w", so RandomRemotePath joins with a single slash. The size check
// keeps "/" whole and back() off an empty string.
void SetRemoteRootDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::lock_guard lock(Root().mu);
  Root().dir = std::move(dir);
}

std::string RandomRemotePath() { return RemoteRootDir() + "/" + base::NewUUIDv4(); }

syncengine::Configuration SessionConfiguration() {
  using namespace std::chrono_literals;
  return {.synchronization_mode = syncengine::kModeTwoWayResolved,
          .watch_mode = syncengine::kWatchPortable,
          .permissions_mode = syncengine::kPermissionsPortable,
          .alpha = {.poll_interval = 1000ms, .default_file_mode = 0644, .default_directory_mode = 0755},
          .beta = {.poll_interval = 1000ms, .default_file_mode = 0666, .default_directory_mode = 0777}};
}

}  // namespace agent::filesync
