// The Velkor CLI's configuration folder and the loading of its config.json.
// The folder is decided once per process, on first use: $VELKOR_CONFIG, else
// ".velkor" in the user's home folder.
//
//   auto [cfg, err] = config::Load("");                      // cfg is never null
//   auto cfg = config::LoadDefaultConfigFile(warnings);      // never fails
//   std::string contexts = config::ContextStoreDir();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/io.h"
#include "engine/cli/config/configfile.h"

namespace engine::cli::config {

inline constexpr const char* ConfigFileName = "config.json";
inline constexpr const char* EnvOverrideConfigDir = "VELKOR_CONFIG";

// The configuration folder, computed on the first call: $VELKOR_CONFIG when
// not empty, else ".velkor" in the home folder ($HOME, else the account's
// home; with neither, the relative ".velkor"). Safe from any task.
std::string Dir();
// Fixes the folder for the rest of the process (or until the next SetDir).
void SetDir(std::string dir);
// "contexts" in Dir(): the root of the context store.
std::string ContextStoreDir();

// Reads config.json in folder (Dir() when empty). The configuration is never
// null: a missing file gives an empty one and no error. Other failures come
// back with the configuration as far as it was read: "loading config file:
// <cause>" when the file cannot be opened, "parsing config file (<path>):
// <cause>" when it cannot be read.
[[nodiscard]] std::pair<std::unique_ptr<ConfigFile>, base::Error> Load(std::string_view folder);

// Load(Dir()), writing "WARNING: Error <cause>" to warnings on failure. With
// no store, helper or login configured the default store is detected (the
// file is not written). Never fails.
std::unique_ptr<ConfigFile> LoadDefaultConfigFile(base::Writer& warnings);

namespace detail {
// The user's home folder: $HOME, else the account's, else "".
std::string getHomeDir();
// Forgets the folder so that the next Dir() computes it again (for tests).
void ResetDir();
}  // namespace detail

}  // namespace engine::cli::config
