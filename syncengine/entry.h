// The file tree as the engine sees it: a flat map from slash-separated paths
// relative to the root ("" is the root itself) to entries. Sorted order puts
// every folder before what it holds.
//
//   syncengine::Snapshot s;
//   s["docs/a.txt"] = {.kind = EntryKind::File, .size = 3, .digest = d};
//
// Values; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace syncengine {

enum class EntryKind { Absent = 0, Directory = 1, File = 2, Symlink = 3 };

struct Entry {
  EntryKind kind = EntryKind::Absent;
  bool executable = false;  // files only
  uint64_t size = 0;        // files only
  std::string digest;       // files only: raw SHA-256 of the content
  std::string target;       // symbolic links only

  bool absent() const { return kind == EntryKind::Absent; }
};

// Same content as far as synchronization goes: kind, and for files the
// digest and executable bit, for links the target.
bool SameEntry(const Entry& a, const Entry& b);

using Snapshot = std::map<std::string, Entry>;

// Same paths with the same entries (SameEntry).
bool SameSnapshot(const Snapshot& a, const Snapshot& b);

// The entry at path, or an absent one.
const Entry& Lookup(const Snapshot& s, const std::string& path);

// "a/b/c" -> "a/b"; "a" -> ""; "" has no parent (returns "").
std::string ParentPath(std::string_view path);
// True when path lies strictly below dir ("" holds everything but itself).
bool IsBelow(std::string_view path, std::string_view dir);
// Number of elements: "" 0, "a" 1, "a/b" 2.
int Depth(std::string_view path);

// One entry changed on one side: what the side is expected to hold now and
// what it must hold after.
struct Change {
  std::string path;
  Entry old_entry;
  Entry new_entry;
};

// What a side holds after a transition applied the changes flagged in
// applied to the snapshot it held: a removal takes the path out, anything
// else puts its new entry there. Both ends of the endpoint protocol keep
// their copy of the last scan current this way, so the scan that confirms a
// transition is answered as unchanged instead of with the whole tree.
void ApplyChanges(Snapshot& s, const std::vector<Change>& changes, const std::vector<bool>& applied);

// A path that could not be scanned or changed, with the reason.
struct Problem {
  std::string path;
  std::string error;
};

}  // namespace syncengine
