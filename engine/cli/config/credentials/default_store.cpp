/*
 * Picks a store name: a configured one wins unchecked, and only without one is the search path
 * probed for the helper.
 */
#include "engine/cli/config/credentials/default_store.h"

#include "base/exec.h"

namespace engine::cli::config::credentials {

std::string DetectDefaultStore(const std::string& configured) {
  if (!configured.empty()) return configured;
  const std::string platformDefault = "osxkeychain";
  if (base::exec::LookPath(kRemoteCredentialsPrefix + platformDefault).ok()) return platformDefault;
  return "";
}

}  // namespace engine::cli::config::credentials
