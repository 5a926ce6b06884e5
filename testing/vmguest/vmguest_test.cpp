/*
 * Checks the RAM disk that Build makes by reading the archive back, without booting it. Files
 * turns the archive into a map, and the test looks there for the recipe's hooks and files and for
 * the module list. It needs a host with a kernel, its modules and busybox installed, since Build
 * fails without them.
 */
#include "testing/vmguest/vmguest.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace testing::vmguest {
namespace {

// Path -> content of every regular file in the RAM disk.
std::map<std::string, std::string> Files(const std::string& cpio) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_cpio(a);
  EXPECT_EQ(archive_read_open_filename(a, cpio.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    // Puts back the leading slash that the archive names lack, so keys match the guest paths used
    // in recipes and in the module list.
    out["/" + std::string(archive_entry_pathname(e))] = data;
  }
  archive_read_free(a);
  return out;
}

TEST(GuestTest, ModulesLoadAfterTheirDependenciesAndHooksAreInPlace) {
  support::TempDir dir("vmguest_test");
  Recipe recipe;
  recipe.Rc.push_back("echo hello");
  recipe.Shutdown.push_back("echo bye");
  recipe.Files.push_back({.Path = "/etc/motd", .Content = "hi\n"});
  WithDHCPClient(recipe);
  auto g = Build(dir.path(), recipe);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Kernel, "/boot/vmlinuz-" + g->Release);

  auto files = Files(g->Initrd);
  ASSERT_TRUE(files.count("/init"));
  ASSERT_TRUE(files.count("/bin/busybox"));
  EXPECT_EQ(files["/etc/motd"], "hi\n");
  EXPECT_NE(files["/etc/vmguest/rc"].find("echo hello\n"), std::string::npos);
  EXPECT_NE(files["/etc/vmguest/rc"].find("udhcpc"), std::string::npos);
  EXPECT_NE(files["/etc/vmguest/rc.shutdown"].find("echo bye\n"), std::string::npos);

  std::vector<std::string> order;
  std::istringstream in(files["/etc/vmguest/modules"]);
  for (std::string line; std::getline(in, line);) {
    order.push_back(line.substr(line.rfind('/') + 1));
    // Each listed path must also be a file in the archive, or init could not open it.
    EXPECT_TRUE(files.count(line)) << line;
  }
  // A missing module gets the position order.size(), so a comparison with the size tests presence.
  // In the pair checks a missing left-hand module fails too, as no position is greater than the
  // size.
  auto pos = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
  ASSERT_LT(pos("virtio_pci.ko"), static_cast<long>(order.size()));
  EXPECT_LT(pos("virtio_ring.ko"), pos("virtio.ko"));
  EXPECT_LT(pos("virtio.ko"), pos("virtio_pci.ko"));
  EXPECT_LT(pos("virtio.ko"), pos("virtio_console.ko"));
  EXPECT_LT(pos("button.ko"), static_cast<long>(order.size()));
  EXPECT_LT(pos("evdev.ko"), static_cast<long>(order.size()));
}

}  // namespace
}  // namespace testing::vmguest
