#include "agent/pkg/state/installation_id.h"

#include "agent/pkg/state/files.h"
#include "base/crypto.h"

namespace agent::state {

std::string NewInstallationID() { return "iid_" + base::NewUUIDv4(); }

std::string assignNewInstallationID(const logs::Slog& logger, const std::string& path) {
  std::string id = NewInstallationID();
  logger.Info("Assigning new installation ID", "iid", id);
  if (auto err = writeInstallationID(logger, path, id)) {
    logger.Error("Failed to persist installation ID", "err", err, "path", path, "iid", id);
  }
  return id;
}

base::Error writeInstallationID(const logs::Slog& logger, const std::string& path, const std::string& id) {
  if (ReadFile(path).ok()) return base::New("cannot overwrite existing installation ID");
  std::string dir = DirName(path);
  if (auto err = MakePrivateDir(dir)) {
    return base::Wrapf(err, "create installation ID directory {}", base::Quote(dir));
  }
  // Never replaces an id file that appeared since the check (or one that
  // could not be read); a crash leaves no partial id behind.
  if (auto err = base::fs::WriteFileAtomic(path, id, 0600, base::fs::Existing::kKeep)) {
    if (base::fs::IsExist(err)) return base::New("cannot overwrite existing installation ID");
    logger.Error("Failed to write installation ID", "err", err, "path", path);
    return base::Errorf("write installation id: {}", base::Quote(err.Message()));
  }
  return base::Error();
}

}  // namespace agent::state
