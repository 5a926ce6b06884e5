// The whole start on the QEMU back end: download (resumed), disks, cidata,
// boot, login through the user-mode network, the engine's answer, stop.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/pkg/vm/iso.h"
#include "agent/pkg/vm/vm.h"
#include "base/fs.h"
#include "base/io.h"
#include "testing/imageserver/imageserver.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"
#include "vmbinding/backend.h"

namespace vz::fw {
std::shared_ptr<Hypervisor> NewQEMUHypervisor();
}

namespace agent::vm {
namespace {

// Generous: the guest boots under emulation on a loaded machine.
constexpr auto kStartLimit = std::chrono::minutes(6);

std::string console(const std::string& logs) {
  auto c = base::fs::ReadFile(logs + "/embedded-runtime.log");
  return c ? *c : std::string("(no console log)");
}

TEST(StartTest, BootsTheDownloadedImageAndTheEngineAnswersOverSSH) {
  vz::fw::SetHypervisor(vz::fw::NewQEMUHypervisor());
  testing::support::TempDir dir("vm_start");
  auto iso = testing::vmguest::BuildEngineImage(dir.path() + "/guest");
  ASSERT_TRUE(iso) << iso.error().Message();
  setFoldersForTest(dir.path() + "/state", dir.path() + "/config/run");
  std::string logs = dir.path() + "/logs";
  ASSERT_FALSE(base::fs::MkdirAll(logs, 0755));

  ::testing::ImageServer srv(*iso);
  VMConfig cfg{.WithGVisorNetwork = true, .LogsDir = logs, .ImageURI = srv.URL("/iso/33/engine.iso")};

  // The first start's download is cut short: it fails and keeps its part.
  srv.CutFirstAfter(2 << 20);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStartLimit);
  auto cut = Start(ctx, cfg);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("failed to download base disk"), std::string::npos) << cut.error().Message();

  auto vm = Start(ctx, cfg);
  ASSERT_TRUE(vm) << vm.error().Message() << "\nconsole:\n" << console(logs);
  EXPECT_EQ(srv.Ranges(), (std::vector<std::string>{"", fmt::format("bytes={}-", 2 << 20)}));
  EXPECT_EQ((*vm)->IP(), "10.20.4.3");
  EXPECT_EQ(lastStartedVM().get(), vm->get());

  std::string vmdir = dir.path() + "/state/vm";
  EXPECT_EQ(*base::fs::ReadFile(vmdir + "/basedisk"), *base::fs::ReadFile(*iso));
  EXPECT_EQ(base::fs::Stat(vmdir + "/diffdisk")->st_size, off_t(kDiffDiskSize));
  EXPECT_EQ(base::fs::Stat(vmdir + "/cidatadisk")->st_mode & 0777, 0600u);
  EXPECT_EQ(base::fs::Stat(vmdir + "/vmlinuz")->st_mode & 0777, 0644u);
  EXPECT_EQ(*isoVolumeID(vmdir + "/cidatadisk"), "cidata");
  auto pub = readPublicKey(dir.path() + "/config/run/user.pub");
  ASSERT_TRUE(pub);
  auto userData = isoReadFile(vmdir + "/cidatadisk", "/user-data");
  ASSERT_TRUE(userData);
  EXPECT_NE(userData->find(*pub), std::string::npos);

  auto client = (*vm)->SSHClient();
  ASSERT_TRUE(client);
  auto ps = client->Exec(ctx, "velkor ps");
  ASSERT_TRUE(ps);
  auto psOut = base::ReadAll(**ps);
  ASSERT_TRUE(psOut);
  EXPECT_NE(psOut->find("CONTAINER ID"), std::string::npos) << *psOut;

  auto engine = client->Dial(ctx, "unix", "/var/run/velkor.sock");
  ASSERT_TRUE(engine) << engine.error().Message();
  std::string req = "GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*engine)->Write(req.data(), req.size()));
  auto answer = base::ReadAll(**engine);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK", 0), 0u) << *answer;
  EXPECT_EQ(answer->substr(answer->size() - 2), "OK");

  auto [sctx, scancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  EXPECT_FALSE((*vm)->Stop(sctx));
  scancel();
  cancel();
}

}  // namespace
}  // namespace agent::vm
