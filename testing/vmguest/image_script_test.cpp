// scripts/build-embedded-image.sh decides from what it copies whether its
// image is up to date: the same files reached through other spellings of
// the paths keep the image, a changed file rebuilds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/exec.h"
#include "testing/support/tempdir.h"

namespace testing::vmguest {
namespace {

// The script's output, run in the folder cwd.
std::string Script(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-C", cwd, "/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/build-embedded-image.sh"};
  all.insert(all.end(), args.begin(), args.end());
  base::exec::Cmd cmd{.Path = "/usr/bin/env", .Args = all, .TimeLimit = std::chrono::seconds(300), .CombineStderr = true};
  auto [text, err] = cmd.Output(base::Background());
  if (err) return "failed: " + err.Message() + "\n" + text;
  return text;
}

TEST(ImageScriptTest, TheImageIsKeptUnderOtherSpellingsOfItsPathsAndRebuiltWhenAFileChanges) {
  testing::support::TempDir dir("image_script");
  // A build folder of its own with the two helpers, so one can change.
  const std::string build = dir.path() + "/build";
  std::filesystem::create_directories(build + "/testing/vmguest");
  std::filesystem::copy_file(VMGUEST_INIT_PROGRAM, build + "/testing/vmguest/vmguest_init");
  std::filesystem::copy_file(VMGUEST_BOOT_ISO_PROGRAM, build + "/testing/vmguest/vmguest_boot_iso");
  std::filesystem::create_directory_symlink(build, dir.path() + "/build-link");
  const std::string out = dir.path() + "/image/guest.iso";

  std::string first = Script("/", {"--out", out, "--build-dir", build});
  ASSERT_NE(first.find("wrote " + out), std::string::npos) << first;

  struct Cases {
    std::string name;
    std::vector<std::string> args;
  } same[] = {
      {"relative paths", {"--out", "image/guest.iso", "--build-dir", "build"}},
      {"a symbolic link and dot elements", {"--out", "./image/../image/guest.iso", "--build-dir", dir.path() + "/build-link/"}},
  };
  for (const auto& c : same) {
    std::string again = Script(dir.path(), c.args);
    EXPECT_NE(again.find("is up to date"), std::string::npos) << c.name << ":\n" << again;
  }

  std::ofstream(build + "/testing/vmguest/vmguest_init", std::ios::app) << '\0';
  std::string changed = Script("/", {"--out", out, "--build-dir", build});
  EXPECT_NE(changed.find("wrote " + out), std::string::npos) << changed;
}

}  // namespace
}  // namespace testing::vmguest
