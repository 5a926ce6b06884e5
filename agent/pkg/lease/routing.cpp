#include "agent/pkg/lease/routing.h"

namespace agent::lease {

namespace {
const base::ContextKey<bool>& diagnosisFlagKey() {
  static const base::ContextKey<bool>& key = *new base::ContextKey<bool>("diagnosisFlagKey");
  return key;
}
}  // namespace

base::Context DiagnosisContext(const base::Context& ctx, bool flag) {
  return base::WithValue(ctx, diagnosisFlagKey(), flag);
}

bool IsDiagnosisLease(const base::Context& ctx) {
  const bool* v = ctx.Value(diagnosisFlagKey());
  return v && *v;
}

}  // namespace agent::lease
