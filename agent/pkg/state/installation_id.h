// The installation id: "iid_" and a random UUID, naming this installation
// towards the cloud service for as long as the application's cache folder
// keeps "installation_id.txt". The store sets it up when it is created
// (Store::InstallationID); these are the steps it uses.
#pragma once

#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/errors.h"

namespace agent::state {

inline constexpr const char* kInstallationIDFileName = "installation_id.txt";

// "iid_" followed by a new random UUID (40 characters).
std::string NewInstallationID();

// A new id, after trying to write it to path (a failure is logged; the id
// is returned all the same, for this run).
std::string assignNewInstallationID(const logs::Slog& logger, const std::string& path);

// Writes id as the whole content of the file at path, creating its folder.
// Never replaces an existing file: fails with "cannot overwrite existing
// installation ID" when there is one; other failures are "create
// installation ID directory %q: ..." and "write installation id: %q".
[[nodiscard]] base::Error writeInstallationID(const logs::Slog& logger, const std::string& path, const std::string& id);

}  // namespace agent::state
