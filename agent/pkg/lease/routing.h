// The routing context of an engine API call: the client's session hash, the
// direct slot, the self-diagnosis flag and the internal-call flag, read from
// the request by the routing middleware at the front of the agent's chain
// and kept in the request's context under private keys.
//
//   auto chain = lease::NewRoutingContextMiddleware(slots)(next);
//   ... later, behind it:
//   if (auto [slot, ok] = lease::IsDirectRoute(r.ctx); ok) use(slot);
//   if (lease::IsInternalCall(r.ctx)) ...
//
// The functions are pure: any task may call them at once.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/http/handler.h"

namespace agent::lease {

// Request headers the middleware reads.
inline constexpr char kSessionHashHeader[] = "x-qx-sid";
inline constexpr char kSlotHeader[] = "x-qxc-slot";
inline constexpr char kSelfDiagnosisHeader[] = "X-QXC-Client-Self-Diagnosis";
inline constexpr char kInternalCallHeader[] = "X-QXC-Client-Internal-Call";

// The answer for a slot outside the lease slots.
inline constexpr char kInactiveContextMessage[] = "This context is inactive";

// A function from the next handler to the handler that wraps it.
using Middleware = std::function<base::http::HandlerPtr(base::http::HandlerPtr)>;

// The routing middleware for `slots` lease slots: Wrap of each next handler.
Middleware NewRoutingContextMiddleware(int slots);

// A handler that stores the routing context of each request and hands it
// to next; a slot outside 0..slots-1 (from a numeric first path segment of
// a request without hash, or the slot header) is answered 410 "This context
// is inactive" and goes no further.
base::http::HandlerPtr Wrap(base::http::HandlerPtr next, int slots);

base::Context RequestHashContext(const base::Context& ctx, std::string hash);
// The stored hash; empty when none.
std::string GetRequestHash(const base::Context& ctx);

base::Context DirectRouteContext(const base::Context& ctx, int64_t slot);
// (slot, true) when a direct slot is stored, else (0, false).
std::pair<int64_t, bool> IsDirectRoute(const base::Context& ctx);

base::Context DiagnosisContext(const base::Context& ctx, bool flag);
// The stored self-diagnosis flag; false when none.
bool IsDiagnosisLease(const base::Context& ctx);

base::Context InternalCallContext(const base::Context& ctx, bool flag);
// The stored internal-call flag; false when none.
bool IsInternalCall(const base::Context& ctx);

// The slot the lease manager's router assigned to the call.
base::Context IndexContext(const base::Context& ctx, int64_t index);
// The slot index of the call: the one IndexContext stored, else the direct
// slot, else 0.
int64_t GetIndex(const base::Context& ctx);

}  // namespace agent::lease
