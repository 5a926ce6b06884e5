// Lease conservation: marks as internal (lease::InternalCallContext) the
// calls that must neither start a lease nor keep one alive: pings of the
// engine's desktop product and of plain HTTP tools, reads, calls of the
// desktop product's back end, the desktop product's system containers and
// the image builder's containers, event streams. A chain of classifiers;
// none ever clears the flag.
//
//   auto chain = velkor::NewMiddlewareChain({lease::NewRoutingContextMiddleware(n),
//                                            velkor::NewLeaseConservationMiddleware(), ...});
//
// The set of system containers is process-wide (it only grows) and safe for
// any number of tasks.
#pragma once

#include <string>

#include "agent/pkg/velkor/middleware.h"

namespace agent::velkor {

inline constexpr char kSystemContainerLabel[] = "com.velkor.desktop.service";
inline constexpr char kCallerHeader[] = "X-Caller";
inline constexpr char kBackendCaller[] = "com.velkor.backend.services.vmservice";
inline constexpr char kBuilderContainerPrefix[] = "tarnix_tarnmill_";

Middleware NewLeaseConservationMiddleware();

// True when id was recorded as a system container.
bool IsSystemContainer(const std::string& id);

}  // namespace agent::velkor
