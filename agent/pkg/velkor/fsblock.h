// The file-system access block: refuses a container create whose bind
// mounts (HostConfig.Binds or bind entries of HostConfig.Mounts) name a
// host path that the engine's machine (a VM or a cloud worker) cannot
// provide itself, unless the container carries
// com.quorvane.allow-filesystem-access=true.
//
//   auto mw = velkor::BlockFileSystemAccessMiddleware(logger, "the VM");
//
// Stateless; any number of calls may pass at once.
#pragma once

#include <string>
#include <string_view>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/middleware.h"

namespace agent::velkor {

inline constexpr char kAllowFileSystemAccessLabel[] = "com.quorvane.allow-filesystem-access";

// machine, when not empty, names where a bind's source lies on this
// runtime ("the VM"); the refusal then says the label mounts that path.
Middleware BlockFileSystemAccessMiddleware(logs::Slog logger, std::string machine = "");

// True for the engine socket and for paths under /sys/, /dev/ and /lib/,
// after lexical cleaning.
bool isVMMountablePath(std::string_view path);

}  // namespace agent::velkor
