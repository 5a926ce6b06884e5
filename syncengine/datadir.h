// The engine's data folder: the environment variable QVSYNC_DATA_DIRECTORY
// when set (it must then be an absolute path), else ".qvsync" in the home
// folder. It holds "sessions" (one record per session), "archives" (each
// session's ancestor snapshot), "caches" (digest caches, named after their
// session's identifier plus a suffix) and "daemon" (the daemon's socket).
// Every folder is created 0700: what is synced is no other user's business.
//
//   auto dir = syncengine::DataDirectory();
//   auto sock = syncengine::DefaultEndpoint();   // ".../daemon/daemon.sock"
#pragma once

#include <string>

#include "base/result.h"

namespace syncengine {

inline constexpr const char* kDataDirectoryEnvironmentVariable = "QVSYNC_DATA_DIRECTORY";

// The data folder (not created). Fails when the variable is set but empty
// or relative, or when there is no home folder.
[[nodiscard]] base::Result<std::string> DataDirectory();

// The folder name inside the data folder, created 0700 with the data folder
// itself when missing.
[[nodiscard]] base::Result<std::string> Subdirectory(const std::string& data_dir, const std::string& name);

// "daemon.sock" in the "daemon" folder of the data folder; creates "daemon"
// (0700) when missing.
[[nodiscard]] base::Result<std::string> DefaultEndpoint();

}  // namespace syncengine
