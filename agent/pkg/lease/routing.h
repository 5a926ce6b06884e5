// The self-diagnosis flag of a request's context: set by the routing
// middleware from the request's header, or by a lease actor for its own
// obtain requests, and read by the lease service client.
//
//   ctx = lease::DiagnosisContext(ctx, true);
//   if (lease::IsDiagnosisLease(ctx)) ...
#pragma once

#include "base/context.h"

namespace agent::lease {

// ctx carrying the self-diagnosis flag.
base::Context DiagnosisContext(const base::Context& ctx, bool flag);
// The stored self-diagnosis flag; false when none is stored.
bool IsDiagnosisLease(const base::Context& ctx);

}  // namespace agent::lease
