#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "agent/pkg/vm/vm.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "testing/imageserver/imageserver.h"
#include "testing/support/tempdir.h"

namespace agent::vm {
namespace {

std::string bigImage() {
  std::string s;
  for (int i = 0; s.size() < (3 << 20); ++i) s += fmt::format("block {:08d}\n", i);
  return s;
}

mode_t modeOf(const std::string& p) { return base::fs::Stat(p)->st_mode & 0777; }

class ImageTest : public ::testing::Test {
 protected:
  testing::support::TempDir dir_{"vm_image"};
  std::string image_ = bigImage();
  std::string src_ = dir_.Write("src/guest.iso", image_);
  std::string vmdir_ = dir_.path() + "/vm";
  void SetUp() override { ASSERT_FALSE(base::fs::MkdirAll(vmdir_, 0755)); }
};

TEST_F(ImageTest, FirstStartDownloadsAndWritesTheHashThenTheSameAddressIsReused) {
  ::testing::ImageServer srv(src_);
  std::string url = srv.URL("/iso/33/guest.iso");
  auto path = downloadVMImage(base::Background(), vmdir_, url);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, vmdir_ + "/basedisk");
  EXPECT_EQ(*base::fs::ReadFile(*path), image_);
  EXPECT_EQ(*base::fs::ReadFile(vmdir_ + "/hash"), base::SHA256Hex(url));
  EXPECT_EQ(modeOf(vmdir_ + "/hash"), 0644u);

  auto again = downloadVMImage(base::Background(), vmdir_, url);
  ASSERT_TRUE(again);
  EXPECT_EQ(srv.Requests(), 1) << "the same address must not reach the server";

  // Another address brings a new download that replaces the base disk.
  ::testing::ImageServer other(dir_.Write("src/other.iso", "other image"));
  auto replaced = downloadVMImage(base::Background(), vmdir_, other.URL("/x.iso"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*base::fs::ReadFile(*replaced), "other image");
  EXPECT_EQ(*base::fs::ReadFile(vmdir_ + "/hash"), base::SHA256Hex(other.URL("/x.iso")));
}

TEST_F(ImageTest, AnInterruptedDownloadKeepsItsPartAndResumesWithARange) {
  ::testing::ImageServer srv(src_);
  std::string url = srv.URL("/iso/33/guest.iso");
  srv.CutFirstAfter(1 << 20);
  auto first = downloadVMImage(base::Background(), vmdir_, url);
  ASSERT_FALSE(first) << "a cut answer is not a complete image";
  EXPECT_FALSE(base::fs::Stat(vmdir_ + "/basedisk")) << "no base disk from an incomplete download";
  std::string part = fmt::format("{}/basedisk.{}.download", vmdir_, base::SHA256Hex(url));
  auto st = base::fs::Stat(part);
  ASSERT_TRUE(st) << "the partial file stays for the next attempt";
  int64_t have = st->st_size;
  EXPECT_GT(have, 0);

  auto second = downloadVMImage(base::Background(), vmdir_, url);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(*second), image_);
  EXPECT_EQ(srv.Ranges(), (std::vector<std::string>{"", fmt::format("bytes={}-", have)}));
  EXPECT_EQ(srv.IfRanges(), (std::vector<std::string>{"", srv.ETag()})) << "the resume names the first answer's validator";
  EXPECT_FALSE(base::fs::Stat(part)) << "renamed into place";
}

// A resume that does not continue the same file restarts the download
// instead of splicing two files together.
TEST_F(ImageTest, AResumeOfAnotherFileOrRangeRestarts) {
  std::string changed = image_;
  for (size_t i = 0; i < changed.size(); i += 4096) changed[i] = '#';
  struct Case {
    std::string name;
    std::function<void(::testing::ImageServer&)> between;  // after the cut answer
    std::string want;
    std::vector<std::string> ranges;  // "" for none, "R" for the resume
  } cases[] = {
      {"the file changed on the server",
       [&](::testing::ImageServer&) { dir_.Write("src/guest.iso", changed); },
       changed,
       {"", "R"}},
      {"the answer starts elsewhere", [](::testing::ImageServer& srv) { srv.ShiftNextRange(100); }, image_, {"", "R", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("src/guest.iso", image_);
    testing::support::TempDir vm("vm_image_restart");
    ::testing::ImageServer srv(src_);
    std::string url = srv.URL("/guest.iso");
    srv.CutFirstAfter(1 << 20);
    ASSERT_FALSE(downloadVMImage(base::Background(), vm.path(), url));
    c.between(srv);
    auto got = downloadVMImage(base::Background(), vm.path(), url);
    ASSERT_TRUE(got) << got.error().Message();
    // Not EXPECT_EQ: a diff of two images of many lines takes minutes.
    EXPECT_TRUE(*base::fs::ReadFile(*got) == c.want) << "the whole file, not a splice";
    auto ranges = srv.Ranges();
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (size_t i = 0; i < ranges.size(); i++) EXPECT_EQ(ranges[i].empty(), c.ranges[i].empty()) << i;
  }
}

TEST_F(ImageTest, APublishedDigestIsCheckedBeforeTheImageIsUsed) {
  struct Case {
    std::string name;
    std::optional<std::string> published;
    bool ok;
  } cases[] = {
      {"none published", std::nullopt, true},
      {"matching", base::SHA256Hex(image_) + "  guest.iso\n", true},
      {"matching, upper case", [&] {
         std::string d = base::SHA256Hex(image_);
         for (auto& ch : d) ch = char(std::toupper(uint8_t(ch)));
         return d;
       }(), true},
      {"another image's", base::SHA256Hex("another image") + "  guest.iso\n", false},
      {"not a digest", std::string("<html>not found</html>"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::support::TempDir vm("vm_image_digest");
    ::testing::ImageServer srv(src_);
    if (c.published) srv.PublishDigest(*c.published);
    std::string url = srv.URL("/iso/33/guest.iso");
    auto got = downloadVMImage(base::Background(), vm.path(), url);
    EXPECT_EQ(bool(got), c.ok) << (got ? *got : got.error().Message());
    if (c.ok) continue;
    EXPECT_NE(got.error().Message().find("failed to download"), std::string::npos) << got.error().Message();
    EXPECT_FALSE(base::fs::Stat(vm.path() + "/basedisk")) << "a bad image is not used";
    EXPECT_FALSE(base::fs::Stat(vm.path() + "/hash"));
  }
}

TEST_F(ImageTest, AFileAddressIsUsedInPlace) {
  auto path = downloadVMImage(base::Background(), vmdir_, "file://" + src_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, src_);
  EXPECT_FALSE(base::fs::Stat(vmdir_ + "/basedisk"));
  EXPECT_FALSE(base::fs::Stat(vmdir_ + "/hash"));
}

TEST_F(ImageTest, AFailedDownloadLeavesTheOldBaseDisk) {
  ::testing::ImageServer srv(src_);
  ASSERT_TRUE(downloadVMImage(base::Background(), vmdir_, srv.URL("/a.iso")));
  auto failed = downloadVMImage(base::Background(), vmdir_, "http://127.0.0.1:1/b.iso");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("failed to download \"http://127.0.0.1:1/b.iso\""), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(vmdir_ + "/basedisk"), image_);
  EXPECT_EQ(*base::fs::ReadFile(vmdir_ + "/hash"), base::SHA256Hex(srv.URL("/a.iso")));
}

TEST(DefaultImageTest, RowsByArchitecture) {
  struct Case {
    std::string arch, want, err;
  } cases[] = {
      {"amd64", "https://" + imageStorageHost + "/iso/33/alpine-qxd-image-x86_64.iso", ""},
      {"arm64", "https://" + imageStorageHost + "/iso/33/alpine-qxd-image-aarch64.iso", ""},
      {"riscv64", "", "unsupported architecture: riscv64"},
  };
  for (const auto& c : cases) {
    auto got = defaultImageFor(c.arch);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.arch;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.arch;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// On Linux the default is the image this machine built; a missing one
// names the script that builds it.
TEST(DefaultImageTest, IsTheBuiltImageUnderTheDataFolder) {
  testing::support::TempDir dir{"vm_default_image"};
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto missing = defaultImage();
  std::string iso = dir.Write("quorvane/embedded-runtime/guest.iso", "image");
  auto present = defaultImage();
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");

  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("scripts/build-embedded-image.sh"), std::string::npos)
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find(dir.path() + "/quorvane/embedded-runtime/guest.iso"), std::string::npos);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(*present, "file://" + iso);
  auto local = downloadVMImage(base::Background(), dir.path(), *present);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(*local, iso);
}

TEST(DiffDiskTest, OnlyADiskOfExactlyTheSizeIsKept) {
  struct Case {
    std::string name;
    int64_t existing;  // -1: no file
    bool kept;
  } cases[] = {
      {"missing", -1, false},
      {"smaller", 1 << 20, false},
      {"larger", int64_t(kDiffDiskSize) + 512, false},
      {"exact", int64_t(kDiffDiskSize), true},
  };
  for (const auto& c : cases) {
    testing::support::TempDir dir("vm_diff");
    std::string path = dir.path() + "/diffdisk";
    if (c.existing >= 0) {
      dir.Write("diffdisk", "guest data");
      ASSERT_EQ(::truncate(path.c_str(), c.existing), 0);
    }
    ASSERT_FALSE(setupDiffDiskFile(path)) << c.name;
    auto st = base::fs::Stat(path);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(uint64_t(st->st_size), kDiffDiskSize) << c.name;
    EXPECT_LT(int64_t(st->st_blocks) * 512, 1 << 20) << c.name << ": sparse";
    std::string head(10, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fclose(f);
    EXPECT_EQ(head == "guest data", c.kept) << c.name;
    if (!c.kept) EXPECT_EQ(modeOf(path), 0600u) << c.name;
  }
}

TEST(DiffDiskTest, DeviceForOldAndNewKernels) {
  testing::support::TempDir dir("vm_diffcfg");
  ASSERT_TRUE(setupDiffDisk(dir.path()));
  for (auto v : {SemVer{20, 6, 0}, SemVer{21, 0, 0}}) {
    auto dev = setupDiffDiskConfig(v, dir.path() + "/diffdisk");
    EXPECT_TRUE(dev) << v.major << ": " << dev.error().Message();
  }
}

TEST(SemVerTest, StrictParse) {
  EXPECT_EQ(*parseSemVer("21.6.0"), (SemVer{21, 6, 0}));
  for (auto bad : {"21.6", "21.6.0-x", "01.2.3", ""}) EXPECT_FALSE(parseSemVer(bad)) << bad;
  EXPECT_TRUE(SemVer({20, 9, 9}) < SemVer({21, 0, 0}));
  EXPECT_TRUE(osVersion()) << "the host kernel release reads as a version";
}

TEST(MacAddressTest, AnUnreadableFileIsReplacedByANewAddress) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string want;  // empty: a new address
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"valid", "5a:94:ef:e4:0c:01", "5a:94:ef:e4:0c:01"},
      {"hyphens", "5a-94-ef-e4-0c-02", "5a:94:ef:e4:0c:02"},
      {"trailing newline", "5a:94:ef:e4:0c:03\n", ""},
      {"garbage", "not a mac", ""},
      {"eight bytes", "5a:94:ef:e4:0c:03:01:02", ""},
  };
  for (const auto& c : cases) {
    testing::support::TempDir dir("vm_mac");
    if (c.content) dir.Write("mac", *c.content);
    auto mac = getMacAddress(dir.path());
    ASSERT_TRUE(mac) << c.name << ": " << mac.error().Message();
    std::string got = (*mac)->String();
    auto file = base::fs::ReadFile(dir.path() + "/mac");
    ASSERT_TRUE(file) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    EXPECT_EQ(*file, got) << c.name << ": written without a line end";
    EXPECT_EQ(modeOf(dir.path() + "/mac"), 0644u) << c.name;
    auto hw = (*mac)->HardwareAddr();
    ASSERT_EQ(hw.size(), 6u) << c.name;
    EXPECT_EQ(hw[0] & 0x03, 0x02) << c.name << ": locally administered, unicast";
    // The next start reuses it.
    auto again = getMacAddress(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->String(), got) << c.name;
  }
}

}  // namespace
}  // namespace agent::vm
