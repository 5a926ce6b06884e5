// The start-up fix-up of the Velkor CLI's config.json: a file whose "auths"
// is null is rewritten with an empty auths object.
#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"
#include "engine/cli/config/config.h"

namespace agent::config {

base::Error HackVelkorConfig(const std::string& folder) {
  namespace cli = engine::cli::config;
  std::string path = state::Join(folder, cli::ConfigFileName);
  auto [cfg, err] = cli::Load(folder);
  if (err) {
    logs::Logger().Warn("Failed to load velkor config", "path", path, "err", err);
    return base::Error();
  }
  // A missing file loads with an empty (present) map: nothing to repair.
  if (cfg->AuthConfigs) return base::Error();
  logs::Logger().Info("Replacing null auths with empty auths in velkor config", "path", path);
  cfg->AuthConfigs.emplace();
  return cfg->Save();
}

void HackDefaultVelkorConfig() {
  namespace cli = engine::cli::config;
  std::string folder = cli::Dir();
  if (auto err = HackVelkorConfig(folder)) {
    logs::Logger().Warn("Failed to replace null auths in velkor config", "path", state::Join(folder, cli::ConfigFileName),
                        "err", err);
  }
}

}  // namespace agent::config
