// The file-system access block: refuses a container create whose bind
// mounts name a host path that the engine's machine (a VM or a cloud
// worker) cannot provide itself, unless the container carries
// com.quorvane.allow-filesystem-access=true.
//
//   auto mw = velkor::BlockFileSystemAccessMiddleware(logger);
//
// Stateless; any number of calls may pass at once.
#pragma once

#include <string_view>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/middleware.h"

namespace agent::velkor {

inline constexpr char kAllowFileSystemAccessLabel[] = "com.quorvane.allow-filesystem-access";

Middleware BlockFileSystemAccessMiddleware(logs::Slog logger);

// True for the engine socket and for paths under /sys/, /dev/ and /lib/,
// after lexical cleaning.
bool isVMMountablePath(std::string_view path);

}  // namespace agent::velkor
