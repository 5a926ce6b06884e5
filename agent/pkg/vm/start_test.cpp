// The whole start on the QEMU back end: download (resumed), disks, cidata,
// boot, login through the user-mode network, the engine's answer, stop.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "agent/pkg/vm/iso.h"
#include "agent/pkg/vm/network.h"
#include "agent/pkg/vm/vm.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/liblog.h"
#include "base/task.h"
#include "testing/imageserver/imageserver.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"
#include "vmbinding/backend.h"

namespace vz::fw {
// Declared by hand here; both tests install its result with SetHypervisor before they build or
// start a machine.
std::shared_ptr<Hypervisor> NewQEMUHypervisor();
}

namespace agent::vm {
namespace {

// Generous: the guest boots under emulation on a loaded machine.
constexpr auto kStartLimit = std::chrono::minutes(6);

// The VM layer's warnings (QEMU's status and words when it ends
// unexpectedly) go to the test's output, so a failed boot shows its cause.
const bool kLibraryWarningsShown = [] {
  // Runs as the initialiser of a namespace-scope constant, so no test has to install the logger
  // itself; the bool exists only to give the call a place to run.
  base::SetLibraryLogger([](base::LogLevel l, std::string_view m, const std::vector<base::LogField>& fields) {
    if (l < base::LogLevel::Warn) return;
    std::string line(m);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  return true;
}();

// Falls back to a placeholder, since a start can fail before the log exists and the failure
// message is still wanted.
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
  // The digest line has the form hash, two spaces, file name, and is computed from the very file
  // the server hands out.
  srv.PublishDigest(base::SHA256Hex(*base::fs::ReadFile(*iso)) + "  engine.iso\n");
  VMConfig cfg{.WithGVisorNetwork = true, .LogsDir = logs, .ImageURI = srv.URL("/iso/33/engine.iso")};

  // The first start's download is cut short: it fails and keeps its part.
  srv.CutFirstAfter(2 << 20);
  // One budget of six minutes covers both starts and the SSH calls after them.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStartLimit);
  auto cut = Start(ctx, cfg);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("failed to download base disk"), std::string::npos) << cut.error().Message();

  // Same config and same state folder as the failed start, so this one finds the kept part and
  // continues it.
  auto vm = Start(ctx, cfg);
  ASSERT_TRUE(vm) << vm.error().Message() << "\nconsole:\n" << console(logs);
  // Exactly two requests: the first without a range, the second from the cut, 2 << 20 = 2097152,
  // so "bytes=2097152-".
  EXPECT_EQ(srv.Ranges(), (std::vector<std::string>{"", fmt::format("bytes={}-", 2 << 20)}));
  // If-Range with the ETag makes a resume safe against a changed image: on a mismatch HTTP has the
  // server send the whole file instead of the tail.
  EXPECT_EQ(srv.IfRanges(), (std::vector<std::string>{"", srv.ETag()}));
  EXPECT_EQ((*vm)->IP(), "10.20.4.3");
  // Reset and GetLogsFile find their machine through this record.
  EXPECT_EQ(lastStartedVM().get(), vm->get());

  std::string vmdir = dir.path() + "/state/vm";
  EXPECT_EQ(*base::fs::ReadFile(vmdir + "/basedisk"), *base::fs::ReadFile(*iso));
  EXPECT_EQ(base::fs::Stat(vmdir + "/diffdisk")->st_size, off_t(kDiffDiskSize));
  // The mask drops the file-type bits of st_mode and leaves the permissions.
  EXPECT_EQ(base::fs::Stat(vmdir + "/cidatadisk")->st_mode & 0777, 0600u);
  EXPECT_EQ(base::fs::Stat(vmdir + "/vmlinuz")->st_mode & 0777, 0644u);
  // cloud-init recognises its seed disk by this volume label.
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
  // The table's header is enough; no container has to exist.
  EXPECT_NE(psOut->find("CONTAINER ID"), std::string::npos) << *psOut;

  auto engine = client->Dial(ctx, "unix", "/var/run/velkor.sock");
  ASSERT_TRUE(engine) << engine.error().Message();
  // "Connection: close" makes the engine end the stream after its answer; on a kept-alive
  // connection ReadAll would go on waiting for the end.
  std::string req = "GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*engine)->Write(req.data(), req.size()));
  auto answer = base::ReadAll(**engine);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK", 0), 0u) << *answer;
  EXPECT_EQ(answer->substr(answer->size() - 2), "OK");

  // Stopping gets a budget of its own, so a slow boot cannot use it up.
  auto [sctx, scancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  EXPECT_FALSE((*vm)->Stop(sctx));
  scancel();
  cancel();
}

}  // namespace
}  // namespace agent::vm

namespace agent::vm {
namespace {

// A guest that ignores the power button is powered off over SSH: the
// user-mode network is still up for that step.
TEST(StopOnQEMUTest, AnIgnoredShutdownRequestIsFollowedByAnSSHPoweroff) {
  vz::fw::SetHypervisor(vz::fw::NewQEMUHypervisor());
  testing::support::TempDir dir("vm_poweroff");
  auto key = internalSSHKey(dir.path() + "/run");
  ASSERT_TRUE(key) << key.error().Message();
  std::string hostKey = dir.path() + "/hostkey";
  // A second key pair, made in its own folder so it doesn't clash with the login key; its private
  // half is moved to where the guest recipe expects the host key.
  ASSERT_TRUE(internalSSHKey(dir.path() + "/hk"));
  ASSERT_EQ(::rename((dir.path() + "/hk/user").c_str(), hostKey.c_str()), 0);
  auto guest = testing::vmguest::Build(dir.path(), testing::vmguest::EngineRecipe(hostKey));
  ASSERT_TRUE(guest) << guest.error().Message();

  // The machine is assembled by hand rather than through Start, to add the kernel argument that
  // makes the guest ignore the power button.
  auto loader = vz::NewLinuxBootLoader(
      guest->Kernel, {vz::WithInitrd(guest->Initrd),
                      vz::WithCommandLine(guest->CommandLine + " " + testing::vmguest::IgnorePowerButton)});
  ASSERT_TRUE(loader);
  auto config = vz::NewVirtualMachineConfiguration(*loader, 1, 512ull << 20);
  ASSERT_TRUE(config);
  // The guest gets the public half of the login key here; the other half, key->first, logs in
  // below.
  auto ci = setupCIDataDisk(dir.path(), key->second, true);
  ASSERT_TRUE(ci) << ci.error().Message();
  (*config)->SetStorageDevicesVirtualMachineConfiguration({*ci});
  // Datagram sockets keep message boundaries, so each Ethernet frame stays one message. sv[0] is
  // the machine's end, sv[1] the network's.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_FALSE(tune(sv[0]));
  auto att = vz::NewFileHandleNetworkDeviceAttachment(sv[0]);
  ASSERT_TRUE(att);
  auto nic = vz::NewVirtioNetworkDeviceConfiguration(*att);
  // The NIC and startGVProxy must be given this same address.
  auto mac = getMacAddress(dir.path());
  ASSERT_TRUE(nic && mac);
  (*nic)->SetMACAddress(*mac);
  (*config)->SetNetworkDevicesVirtualMachineConfiguration({*nic});
  auto serial = vz::NewFileSerialPortAttachment(dir.path() + "/embedded-runtime.log", false);
  (*config)->SetSerialPortsVirtualMachineConfiguration({*vz::NewVirtioConsoleDeviceSerialPortConfiguration(*serial)});
  auto machine = vz::NewVirtualMachine(*config);
  ASSERT_TRUE(machine);

  // Must be owned by a shared_ptr, because Stop and watchState call shared_from_this.
  auto v = std::make_shared<vzVM>();
  v->vm = *machine;
  // Subscribed before the machine starts, so its first state changes are not missed.
  auto states = v->vm->StateChangedNotify();
  // Weak, so the relay task does not keep the vzVM alive.
  std::weak_ptr<vzVM> weak = v;
  // Stop learns of state changes only through this relay. It has to be a single task, as
  // notifyWatchers counts on one caller for the order of states.
  base::Go([states, weak] {
    while (auto s = states.Recv())
      if (auto self = weak.lock()) self->notifyWatchers(*s);
  });
  auto net = startGVProxy(sv[1], kDefaultSubnet, (*mac)->String());
  ASSERT_TRUE(net) << net.error().Message();
  auto d = net->Dialer;
  v->dialer = [d](const base::Context& c, const std::string& n, const std::string& a) { return d->DialContext(c, n, a); };
  // Stop calls this as it returns, after the SSH step has had its use of the network.
  v->stopNetwork = net->Stop;
  v->ip = net->VMAddress;
  ASSERT_FALSE(v->vm->Start());
  ::close(sv[0]);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStartLimit);
  auto client = createSSHClient(ctx, v->dialer, v->ip, key->first);
  ASSERT_TRUE(client) << client.error().Message() << "\nconsole:\n" << console(dir.path());
  // Without a client sshPoweroff fails at once and Stop goes straight on to the forced stop.
  v->sshClient = *client;
  cancel();

  // The budget has to outlast requestStopWait, which the ignored request uses up in full before
  // the SSH step begins.
  auto [sctx, scancel] = base::WithTimeout(base::Background(), kStopBudget);
  EXPECT_FALSE(v->Stop(sctx));
  scancel();
  // Stop also reports success for a machine in the Error state, so the state is checked
  // separately.
  EXPECT_EQ(v->vm->State(), vz::VirtualMachineState::Stopped);
  auto log = console(dir.path());
  // Shows that the request reached the guest and was ignored, so it was a later step that ended
  // the machine.
  EXPECT_NE(log.find("power button pressed, ignored"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::vm
