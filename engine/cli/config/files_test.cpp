/*
 * Checks the path and file helpers through the names this package uses: the path functions on
 * plain strings, the others in a temporary folder. The error tests compare whole messages, so the
 * wording is part of what is fixed here.
 */
#include "engine/cli/config/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace engine::cli::config {
namespace {

TEST(CliConfigJoinPath, CleansAsItJoins) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // An empty folder must not add a leading slash, and a folder that ends in one, "/" included,
  // must not double it.
  const Case cases[] = {
      {"", "config.json", "config.json"},
      {"/home/u/.velkor", "config.json", "/home/u/.velkor/config.json"},
      {"/tmp/x/", "config.json", "/tmp/x/config.json"},
      {"a/./b", "c", "a/b/c"},
      {"/", "meta", "/meta"},
      {"rel", "contexts", "rel/contexts"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(CliConfigDirAndBaseName, SplitAtTheLastSlash) {
  EXPECT_EQ(DirName("/a/b/config.json"), "/a/b");
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName("/config.json"), "/");
  EXPECT_EQ(BaseName("/a/b/config.json"), "config.json");
  EXPECT_EQ(BaseName("config.json"), "config.json");
}

TEST(CliConfigMkdirAll, CreatesParentsWithTheModeAndAcceptsExistingFolders) {
  testing::support::TempDir tmp("files_test");
  ASSERT_FALSE(MkdirAll(tmp.Path("x/y/z"), 0750));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("x/y").c_str(), &st), 0);
  // This holds under a umask that clears none of these bits: 022 leaves 0750 as it is, while 077
  // would make it 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_FALSE(MkdirAll(tmp.Path("x/y/z"), 0700));
  tmp.Write("f", "x");
  base::Error err = MkdirAll(tmp.Path("f/g"), 0700);
  ASSERT_TRUE(err);
  // The error names f, not the f/g that was asked for, because the parent is where the walk stops.
  EXPECT_EQ(err.Message(), "mkdir " + tmp.Path("f") + ": not a directory");
}

TEST(CliConfigReadFile, MissingFileIsNotExistThroughWrapping) {
  testing::support::TempDir tmp("files_test");
  auto r = ReadFile(tmp.Path("none"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open " + tmp.Path("none") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(base::Wrap(r.error(), "context")));
  // The same operation with another errno shows that the code decides, not the kind of error.
  EXPECT_FALSE(IsNotExist(NewPathError("open", "/x", EACCES)));
  EXPECT_EQ(*ReadFile(tmp.Write("f", "data")), "data");
}

}  // namespace
}  // namespace engine::cli::config
