/*
 * Feeds hand-built snapshots to Reconcile and checks the plan it returns. The table test turns
 * each list of changes into short strings, so that a row shows its expected outcome in path order,
 * while the second test looks at what those strings leave out: the old entry of a change and the
 * agreed snapshot. No files are touched; entries are built in memory by the small helpers.
 */
#include "syncengine/reconcile.h"

#include <gtest/gtest.h>

namespace syncengine {
namespace {

Entry Dir() { return {.kind = EntryKind::Directory}; }
// The content itself serves as the digest, since Reconcile compares entries and hashes nothing;
// expectations can then name the text, as in "f:x".
Entry File(const std::string& content, bool exec = false) {
  return {.kind = EntryKind::File, .executable = exec, .size = content.size(), .digest = content};
}
Entry Link(const std::string& target) { return {.kind = EntryKind::Symlink, .target = target}; }

// "path:new" for each change, in order, for compact expectations.
std::vector<std::string> Describe(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  // The root has an empty path, so its creation reads ":dir"; a removal reads "d/old:-" and an
  // executable file with content x reads "f:x*".
  for (const auto& c : changes) {
    std::string what;
    switch (c.new_entry.kind) {
      case EntryKind::Absent: what = "-"; break;
      case EntryKind::Directory: what = "dir"; break;
      case EntryKind::File: what = c.new_entry.digest + (c.new_entry.executable ? "*" : ""); break;
      case EntryKind::Symlink: what = "->" + c.new_entry.target; break;
    }
    out.push_back(c.path + ":" + what);
  }
  return out;
}

struct Case {
  const char* name;
  Snapshot ancestor, alpha, beta;
  std::vector<std::string> to_alpha, to_beta, conflicts;
};

TEST(ReconcileTest, DecidesEachPathByWhichSideChangedIt) {
  const Case cases[] = {
      {"agreement needs no change", {{"", Dir()}}, {{"", Dir()}, {"f", File("x")}}, {{"", Dir()}, {"f", File("x")}}, {}, {}, {}},
      {"new on alpha travels to beta", {{"", Dir()}}, {{"", Dir()}, {"f", File("x")}}, {{"", Dir()}}, {}, {"f:x"}, {}},
      {"new on beta travels to alpha", {{"", Dir()}}, {{"", Dir()}}, {{"", Dir()}, {"d", Dir()}, {"d/f", File("y")}},
       {"d:dir", "d/f:y"}, {}, {}},
      {"first sync to an empty beta creates its root", {}, {{"", Dir()}, {"f", File("x")}}, {}, {}, {":dir", "f:x"}, {}},
      {"deletion on alpha travels", {{"", Dir()}, {"f", File("x")}}, {{"", Dir()}}, {{"", Dir()}, {"f", File("x")}}, {}, {"f:-"}, {}},
      {"deletion on beta travels", {{"", Dir()}, {"f", File("x")}}, {{"", Dir()}, {"f", File("x")}}, {{"", Dir()}}, {"f:-"}, {}, {}},
      {"both changed: alpha wins", {{"", Dir()}, {"f", File("o")}}, {{"", Dir()}, {"f", File("a")}},
       {{"", Dir()}, {"f", File("b")}}, {}, {"f:a"}, {"f"}},
      {"both created differently: alpha wins", {{"", Dir()}}, {{"", Dir()}, {"f", File("a")}},
       {{"", Dir()}, {"f", Link("x")}}, {}, {"f:a"}, {"f"}},
      {"alpha deleted what beta changed: alpha wins", {{"", Dir()}, {"f", File("o")}}, {{"", Dir()}},
       {{"", Dir()}, {"f", File("b")}}, {}, {"f:-"}, {"f"}},
      {"executable bit alone travels", {{"", Dir()}, {"f", File("x")}}, {{"", Dir()}, {"f", File("x", true)}},
       {{"", Dir()}, {"f", File("x")}}, {}, {"f:x*"}, {}},
      {"folder replaced by a file clears its entries on the other side",
       {{"", Dir()}, {"d", Dir()}, {"d/f", File("x")}},
       {{"", Dir()}, {"d", File("now a file")}},
       {{"", Dir()}, {"d", Dir()}, {"d/f", File("x")}},
       {},
       {"d:now a file", "d/f:-"},
       {}},
      {"folder removed on alpha with new content on beta comes back",
       {{"", Dir()}, {"d", Dir()}, {"d/old", File("o")}},
       {{"", Dir()}},
       {{"", Dir()}, {"d", Dir()}, {"d/old", File("o")}, {"d/new", File("n")}},
       {"d:dir", "d/new:n"},
       {"d/old:-"},
       {}},
      {"folder removed on beta with new content on alpha comes back",
       {{"", Dir()}, {"d", Dir()}},
       {{"", Dir()}, {"d", Dir()}, {"d/new", File("n")}},
       {{"", Dir()}},
       {},
       {"d:dir", "d/new:n"},
       {}},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, as all rows share the same three checks.
    SCOPED_TRACE(c.name);
    Plan p = Reconcile(c.ancestor, c.alpha, c.beta);
    // The lists are compared in order, so these also check that a folder is created before what
    // goes into it, as in "d:dir" then "d/new:n".
    EXPECT_EQ(Describe(p.alpha_changes), c.to_alpha);
    EXPECT_EQ(Describe(p.beta_changes), c.to_beta);
    EXPECT_EQ(p.conflicts, c.conflicts);
  }
}

TEST(ReconcileTest, ChangesCarryWhatTheTargetHeldAndAgreementBecomesTheAncestor) {
  Snapshot ancestor{{"", Dir()}, {"f", File("o")}};
  Snapshot alpha{{"", Dir()}, {"f", File("a")}, {"same", File("s")}};
  Snapshot beta{{"", Dir()}, {"f", File("o")}, {"same", File("s")}};
  Plan p = Reconcile(ancestor, alpha, beta);
  ASSERT_EQ(p.beta_changes.size(), 1u);
  // The old entry is what beta held, not what alpha brings, so the target can be compared with it
  // before it is overwritten.
  EXPECT_EQ(p.beta_changes[0].old_entry.digest, "o");
  EXPECT_EQ(p.agreed.count("same"), 1u);
  // Alpha's f was chosen, but beta still holds "o" until the change is applied, so f is not agreed
  // yet.
  EXPECT_EQ(p.agreed.count("f"), 0u);
}

}  // namespace
}  // namespace syncengine
