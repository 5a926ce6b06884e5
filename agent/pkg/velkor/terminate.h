// Removal of every container of the product family on the runtime in use:
// those with a label whose key begins with "org.quorvane", except the
// resource reaper ("org.quorvane.kelmo"), removed by force through the
// agent's own endpoint, at most 8 at once.
//
//   auto [removed, err] = velkor::TerminateContainers(ctx, "unix:///.../agent.sock");
//   if (auto* t = base::As<velkor::errorTerminate>(err)) show(t->FailedIDs());
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace agent::velkor {

// Some removals failed. Immutable.
class errorTerminate : public base::ErrorNode {
 public:
  errorTerminate(std::vector<std::string> failed, base::Error last)
      : failedIDs(std::move(failed)), lastError(std::move(last)) {}
  // "failed to terminate <n> containers with last error: <text>"
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {lastError}; }
  // The short ids (12 characters) of the failed removals.
  const std::vector<std::string>& FailedIDs() const { return failedIDs; }
  const base::Error& LastError() const { return lastError; }

 private:
  std::vector<std::string> failedIDs;
  base::Error lastError;
};

// The number removed, and none, an errorTerminate (the count then tells how
// many succeeded), or with 0 "create velkor client: ..." or "list reusable
// containers: ...".
[[nodiscard]] std::pair<int, base::Error> TerminateContainers(const base::Context& ctx, const std::string& host);

}  // namespace agent::velkor
