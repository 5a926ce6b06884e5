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
// A client's call for the engine's versions (GET or HEAD of "/version", or
// of a ping under a version prefix) is internal and marked as such a call
// (VersionCallContext): a slot without a worker answers it from the versions
// of the worker it held last, and only a slot that knows none obtains one.
//
// The set of system containers is process-wide (it only grows) and safe for
// any number of tasks.
#pragma once

#include <string>

#include "agent/pkg/velkor/middleware.h"
#include "base/context.h"

namespace agent::velkor {

inline constexpr char kSystemContainerLabel[] = "com.velkor.desktop.service";
inline constexpr char kCallerHeader[] = "X-Caller";
inline constexpr char kBackendCaller[] = "com.velkor.backend.services.vmservice";
inline constexpr char kBuilderContainerPrefix[] = "tarnix_tarnmill_";

Middleware NewLeaseConservationMiddleware();

// True when id was recorded as a system container.
bool IsSystemContainer(const std::string& id);

// Marks the call as a client's version call.
base::Context VersionCallContext(const base::Context& ctx);
// Whether the call was marked a client's version call: its answer needs a
// worker's versions.
bool IsVersionCall(const base::Context& ctx);

}  // namespace agent::velkor
