/*
 * Checks glob matching through tables of cases, each run through Glob::Compile and Match, and the
 * comma-separated list through isAllowedRepoPath. One table pins which patterns must be refused
 * with an error.
 */
#include "agent/pkg/velkor/registry/glob.h"

#include <gtest/gtest.h>

namespace agent::velkor::registry {
namespace {

struct GlobCase {
  std::string glob;
  std::string path;
  bool match;
};

TEST(GlobTest, MatchesWholePathsWithSlashAsTheSeparator) {
  const GlobCase cases[] = {
      {"team/*", "team/app", true},
      {"team/*", "team/sub/app", false},
      {"team/*", "team/", true},
      {"team/*", "xteam/app", false},
      {"team/**", "team/app", true},
      {"team/**", "team/sub/app", true},
      {"team/**", "other/team/app", false},
      {"**/app", "a/b/c/app", true},
      {"team/ap?", "team/app", true},
      {"team?app", "team/app", false},
      {"team/[a-c]pp", "team/bpp", true},
      {"team/[a-c]pp", "team/dpp", false},
      {"team/[!a-c]pp", "team/dpp", true},
      {"team/[!a-c]pp", "team/app", false},
      {"team[!a]app", "team/app", false},
      {"team/[xyz]", "team/y", true},
      {"team/\\*", "team/*", true},
      {"team/\\*", "team/app", false},
      {"team/\\[x\\]", "team/[x]", true},
      {"team/[\\]]x", "team/]x", true},
      {"team/\\?", "team/a", false},
      {"a.b/*", "aXb/c", false},
      {"a+b/(c)", "a+b/(c)", true},
      {"team/[abc", "team/a", false},
      {"team/\\", "team/", false},
      {"", "", true},
      {"", "team/app", false},
  };
  // A glob that fails to compile counts as no match here, so the rows "team/[abc" and "team/\"
  // expect false without reaching Match.
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.glob);
    bool got = g ? g->Match(c.path) : false;
    EXPECT_EQ(got, c.match) << c.glob << " on " << c.path;
  }
}

// The four patterns are an unclosed class, a trailing backslash, an empty class and a range that
// runs backwards.
TEST(GlobTest, InvalidGlobsFailToCompile) {
  for (const char* g : {"team/[abc", "team/\\", "[]", "[z-a]"}) {
    auto r = Glob::Compile(g);
    ASSERT_FALSE(r.ok()) << g;
    EXPECT_NE(r.error().Message().find("invalid glob"), std::string::npos) << r.error().Message();
  }
}

TEST(GlobTest, AllowedPathsTryEachCommaSeparatedPieceUntrimmed) {
  struct {
    std::string globs;
    std::string path;
    bool allowed;
  } cases[] = {
      {"team/*,qa/*", "qa/app", true},
      {"team/*, qa/*", "qa/app", false},  // the second piece begins with a blank
      {"team/*, qa/*", "team/app", true},
      {"team/*", "team/sub/app", false},
      {"team/**", "team/sub/app", true},
      {"team/[x,qa/*", "qa/app", true},  // an invalid piece matches nothing, the rest still count
      {"", "team/app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedRepoPath(c.path, c.globs), c.allowed) << c.globs << " " << c.path;
}

}  // namespace
}  // namespace agent::velkor::registry
