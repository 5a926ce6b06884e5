/*
 * Runs the three path functions over inputs with known results, covering repeated and trailing
 * slashes, "." elements and ".." both with and without a root.
 */
#include <gtest/gtest.h>

#include "base/url/path.h"

namespace {

TEST(UrlPathTest, CleansAsGo) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In the row ending in "mno", the first three ".." remove def and abc and leave one ".."; the
  // next three remove jkl and ghi and add a second, which gives "../../mno".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::url::CleanPath(c.in), c.want) << c.in;
}

TEST(UrlPathTest, RequestPathsStayRootedAndKeepTheTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/a/b/.." comes back without a trailing slash because its text ends in a dot, while "/a/./"
  // keeps its slash.
  const Case cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/a/../b/", "/b/"},
      {"/a/", "/a/"},
      {"//a//b//", "/a/b/"},
      {"/../", "/"},
      {"/.", "/"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::url::CleanRequestPath(c.in), c.want) << c.in;
}

TEST(UrlPathTest, Joins) {
  EXPECT_EQ(base::url::JoinPaths({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(base::url::JoinPaths({"", "a"}), "a");
  // The joined text is "//a//../b", which cleaning reduces to "/b".
  EXPECT_EQ(base::url::JoinPaths({"/", "a/", "../b"}), "/b");
  EXPECT_EQ(base::url::JoinPaths({"", ""}), "");
}

}  // namespace
