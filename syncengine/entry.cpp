/*
 * Compares, searches and updates snapshots, and does the path arithmetic that goes with them. All
 * of it works on values in memory and on path text, without looking at the disk.
 */
#include "syncengine/entry.h"

#include <algorithm>

namespace syncengine {

bool SameEntry(const Entry& a, const Entry& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case EntryKind::File: return a.digest == b.digest && a.executable == b.executable;
    case EntryKind::Symlink: return a.target == b.target;
    default: return true;
  }
}

bool SameSnapshot(const Snapshot& a, const Snapshot& b) {
  if (a.size() != b.size()) return false;
  // Both maps are sorted and equally long, so walking them in step pairs equal paths and j needs
  // no end check of its own.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !SameEntry(i->second, j->second)) return false;
  return true;
}

const Entry& Lookup(const Snapshot& s, const std::string& path) {
  // The result is a reference, so the absent entry must outlive the call.
  static const Entry absent;
  auto it = s.find(path);
  return it == s.end() ? absent : it->second;
}

std::string ParentPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash));
}

bool IsBelow(std::string_view path, std::string_view dir) {
  if (dir.empty()) return !path.empty();
  // The slash test keeps "ab/c" from counting as below "a".
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

int Depth(std::string_view path) {
  if (path.empty()) return 0;
  return 1 + static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

void ApplyChanges(Snapshot& s, const std::vector<Change>& changes, const std::vector<bool>& applied) {
  for (size_t i = 0; i < changes.size() && i < applied.size(); ++i) {
    if (!applied[i]) continue;
    const Change& c = changes[i];
    if (c.new_entry.absent()) s.erase(c.path);
    else s[c.path] = c.new_entry;
  }
}

}  // namespace syncengine
