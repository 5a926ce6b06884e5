// Three-way reconciliation of the two-way-resolved mode: the ancestor is
// what both sides held after the last cycle; a side that changed a path wins
// over one that did not, and where both changed it alpha wins. A folder is
// not removed from a side that has new content inside it: the folder
// travels back instead, so no new file is lost to a removal.
//
//   auto plan = syncengine::Reconcile(ancestor, alpha, beta);
//   // apply plan.alpha_changes to alpha and plan.beta_changes to beta
//
// Pure function; no shared state.
#pragma once

#include <vector>

#include "syncengine/entry.h"

namespace syncengine {

struct Plan {
  std::vector<Change> alpha_changes;
  std::vector<Change> beta_changes;
  // Paths where both sides changed and alpha's content was taken.
  std::vector<std::string> conflicts;
  // The ancestor for paths on which both sides already agree.
  Snapshot agreed;
};

Plan Reconcile(const Snapshot& ancestor, const Snapshot& alpha, const Snapshot& beta);

}  // namespace syncengine
