/*
 * Decides, for each path found in any of three snapshots, which side's entry stands, and lists
 * what the other side must change to match. Two passes first collect the folders below which each
 * side differs from the ancestor. The main loop then goes from folders down to their contents,
 * because the choice made for a folder can settle the paths under it.
 */
#include "syncengine/reconcile.h"

#include <set>

namespace syncengine {
namespace {

// Adds every proper ancestor folder of the paths where side differs from
// the ancestor snapshot.
std::set<std::string> DirtyFolders(const Snapshot& ancestor, const Snapshot& side) {
  std::set<std::string> out;
  auto mark = [&](const std::string& path) {
    std::string p = path;
    while (!p.empty()) {
      p = ParentPath(p);
      // The walk up ends at the first folder already in the set, since its own parents were added
      // with it: after "a/b/c" has added "a/b", "a" and "", "a/b/d" stops at "a/b".
      if (!out.insert(p).second) break;
    }
  };
  for (const auto& [path, e] : side)
    if (!SameEntry(e, Lookup(ancestor, path))) mark(path);
  for (const auto& [path, e] : ancestor)
    if (side.find(path) == side.end()) mark(path);
  return out;
}

}  // namespace

Plan Reconcile(const Snapshot& ancestor, const Snapshot& alpha, const Snapshot& beta) {
  Plan plan;
  std::set<std::string> paths;
  for (const auto* s : {&ancestor, &alpha, &beta})
    for (const auto& [p, e] : *s) paths.insert(p);
  std::set<std::string> dirty_alpha = DirtyFolders(ancestor, alpha);
  std::set<std::string> dirty_beta = DirtyFolders(ancestor, beta);

  // Folders that end up as something else on both sides: whatever lies
  // below them is removed wherever it is.
  std::vector<std::string> cleared;
  auto below_cleared = [&](const std::string& p) {
    for (const auto& c : cleared)
      if (IsBelow(p, c)) return true;
    return false;
  };

  // A set of strings yields "d" before "d/f", so cleared holds a folder before the paths below it
  // are looked at.
  for (const auto& path : paths) {
    const Entry& a = Lookup(alpha, path);
    const Entry& b = Lookup(beta, path);
    const Entry& o = Lookup(ancestor, path);
    if (below_cleared(path)) {
      if (!a.absent()) plan.alpha_changes.push_back({path, a, Entry{}});
      if (!b.absent()) plan.beta_changes.push_back({path, b, Entry{}});
      continue;
    }
    const Entry* result = nullptr;
    if (SameEntry(a, b)) {
      if (!a.absent()) plan.agreed[path] = a;
      result = &a;
    } else {
      bool alpha_changed = !SameEntry(a, o);
      bool beta_changed = !SameEntry(b, o);
      bool to_beta;
      if (alpha_changed && beta_changed) {
        to_beta = true;
        plan.conflicts.push_back(path);
      } else {
        to_beta = alpha_changed;
      }
      // A folder is not taken away from a side with new content below it.
      bool removes_folder_on_target = to_beta ? (b.kind == EntryKind::Directory && a.kind != EntryKind::Directory)
                                              : (a.kind == EntryKind::Directory && b.kind != EntryKind::Directory);
      // With d gone on alpha and d/new added on beta, to_beta starts true, dirty_beta holds d, and
      // the flip sends d back to alpha. A conflict skips this, so alpha's choice stands.
      if (removes_folder_on_target && !(alpha_changed && beta_changed)) {
        bool target_dirty = to_beta ? dirty_beta.count(path) : dirty_alpha.count(path);
        if (target_dirty) to_beta = !to_beta;
      }
      if (to_beta) {
        plan.beta_changes.push_back({path, b, a});
        result = &a;
      } else {
        plan.alpha_changes.push_back({path, a, b});
        result = &b;
      }
    }
    bool was_folder = a.kind == EntryKind::Directory || b.kind == EntryKind::Directory;
    if (was_folder && result->kind != EntryKind::Directory) cleared.push_back(path);
  }
  return plan;
}

}  // namespace syncengine
