/*
 * Runs WriteFileAtomic against real files in a temporary folder: new and existing regular files,
 * targets of other kinds, and a target whose parent is missing. Counting the folder's entries
 * afterwards shows whether a temporary file was left behind.
 */
#include "engine/cli/context/store/atomic_writer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace engine::cli::context::store {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountEntries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ContextWriteFileAtomic, WritesNewAndReplacesOldFilesWithTheMode) {
  testing::support::TempDir tmp("atomic_test");
  std::string path = tmp.Path("meta.json");
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0644));
  EXPECT_EQ(Slurp(path), "first");
  // Narrowing the old file to 0600 shows that the second write applies the mode it is given, 0644,
  // and does not keep the old file's.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0644));
  EXPECT_EQ(Slurp(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(CountEntries(tmp.path()), 1u);
}

TEST(ContextWriteFileAtomic, RefusesTargetsThatAreNoRegularFiles) {
  testing::support::TempDir tmp("atomic_test");
  std::string real = tmp.Write("real", "keep");
  fs::create_symlink(real, tmp.Path("link"));
  fs::create_directory(tmp.Path("dir"));
  ASSERT_EQ(::mkfifo(tmp.Path("fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::string sock_path = tmp.Path("sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding creates the socket's file, which stays after the descriptor is closed and so is still
  // counted below.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"link", "cannot write to a symbolic link directly"},
      {"dir", "cannot write to a directory"},
      {"fifo", "cannot write to a named pipe (FIFO)"},
      {"sock", "cannot write to a socket"},
  };
  for (const auto& c : cases) {
    base::Error err = WriteFileAtomic(tmp.Path(c.name), "x", 0644);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want);
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_symlink(tmp.Path("link")));
  EXPECT_EQ(Slurp(real), "keep");
  // The five are the file "real" and the four targets: link, dir, fifo and sock.
  EXPECT_EQ(CountEntries(tmp.path()), 5u);  // nothing left behind
  // A character device outside the temporary folder, so only the refusal is checked, not its text.
  EXPECT_TRUE(WriteFileAtomic("/dev/null", "x", 0644));
}

TEST(ContextWriteFileAtomic, MissingFolderFails) {
  testing::support::TempDir tmp("atomic_test");
  base::Error err = WriteFileAtomic(tmp.Path("none/meta.json"), "x", 0644);
  ASSERT_TRUE(err);
  // The message names the folder "none" and not meta.json, because the parent is checked first.
  EXPECT_EQ(err.Message(), "invalid output path: stat " + tmp.Path("none") + ": no such file or directory");
}

}  // namespace
}  // namespace engine::cli::context::store
