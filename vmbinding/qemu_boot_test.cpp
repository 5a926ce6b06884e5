// Boots a real Linux guest under QEMU through the binding: states in order,
// a stop request the guest honours, and a hard stop of a guest that ignores
// the request.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/task.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/vmguest.h"
#include "vmbinding/backend.h"
#include "vmbinding/configuration.h"
#include "vmbinding/kvm.h"
#include "vmbinding/virtualmachine.h"

namespace vz::fw {
std::shared_ptr<Hypervisor> NewQEMUHypervisor();
}

namespace vz {
namespace {

using State = VirtualMachineState;
// Under ctest's own limit, so a guest that never answers shows its console.
constexpr auto kBootLimit = std::chrono::seconds(100);

class QEMUBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::SetHypervisor(fw::NewQEMUHypervisor());
    auto g = testing::vmguest::Build(dir_.path());
    ASSERT_TRUE(g) << g.error().Message();
    guest_ = *g;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, net_), 0);
    console_ = dir_.Path("console.log");
    disk_ = dir_.Write("disk.img", std::string(1 << 20, '\0'));
    data_ = dir_.Write("data.img", std::string(1 << 20, '\0'));
  }
  void TearDown() override {
    ::close(net_[0]);
    ::close(net_[1]);
  }

  Ptr<VirtualMachine> MakeMachine(const std::string& extra_cmdline, unsigned cpus = 1) {
    auto loader = NewLinuxBootLoader(guest_.Kernel, {WithInitrd(guest_.Initrd),
                                                     WithCommandLine(guest_.CommandLine + " " + extra_cmdline)});
    EXPECT_TRUE(loader) << loader.error().Message();
    auto config = NewVirtualMachineConfiguration(*loader, cpus, 256ull << 20);
    EXPECT_TRUE(config);
    auto& c = *config;

    auto base_att = NewDiskImageStorageDeviceAttachment(disk_, true);
    auto data_att = NewDiskImageStorageDeviceAttachmentWithCacheAndSync(data_, false, DiskImageCachingMode::Automatic,
                                                                        DiskImageSynchronizationMode::Fsync);
    EXPECT_TRUE(base_att && data_att);
    auto base_dev = NewVirtioBlockDeviceConfiguration(*base_att);
    auto data_dev = NewVirtioBlockDeviceConfiguration(*data_att);
    EXPECT_TRUE(base_dev && data_dev);
    c->SetStorageDevicesVirtualMachineConfiguration({*base_dev, *data_dev});

    auto att = NewFileHandleNetworkDeviceAttachment(net_[0]);
    EXPECT_TRUE(att) << att.error().Message();
    auto nic = NewVirtioNetworkDeviceConfiguration(*att);
    auto mac = NewMACAddress({0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xde});
    EXPECT_TRUE(nic && mac);
    (*nic)->SetMACAddress(*mac);
    c->SetNetworkDevicesVirtualMachineConfiguration({*nic});

    auto rng = NewVirtioEntropyDeviceConfiguration();
    auto balloon = NewVirtioTraditionalMemoryBalloonDeviceConfiguration();
    c->SetEntropyDevicesVirtualMachineConfiguration({*rng});
    c->SetMemoryBalloonDevicesVirtualMachineConfiguration({*balloon});

    auto serial = NewFileSerialPortAttachment(console_, false);
    EXPECT_TRUE(serial) << serial.error().Message();
    auto port = NewVirtioConsoleDeviceSerialPortConfiguration(*serial);
    c->SetSerialPortsVirtualMachineConfiguration({*port});

    auto [valid, verr] = c->Validate();
    EXPECT_TRUE(valid) << verr.Message();
    auto vm = NewVirtualMachine(c);
    EXPECT_TRUE(vm);
    return *vm;
  }

  // Waits until the console shows text; false when the guest never says it.
  bool ConsoleShows(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kBootLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto log = base::fs::ReadFile(console_);
      if (log && log->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The states reported until (and with) want, or until the limit passes.
  std::vector<State> StatesUntil(base::Chan<State> ch, State want) {
    std::vector<State> seen;
    auto timer = base::RealClock().After(kBootLimit);
    for (;;) {
      bool done = false;
      base::Select(base::OnRecv(ch, [&](std::optional<State> s) {
                     if (!s) return void(done = true);
                     seen.push_back(*s);
                     done = *s == want;
                   }),
                   base::OnRecv(timer, [&] { done = true; }));
      if (done) return seen;
    }
  }

  std::string Console() { return base::fs::ReadFile(console_).value_or(""); }

  // The QEMU process of this test's machine: the one whose command line
  // names this test's console file.
  pid_t QEMUPid() {
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto cmd = base::fs::ReadFile(fmt::format("/proc/{}/cmdline", pid));
      if (cmd && cmd->find(console_) != std::string::npos && cmd->find("qemu-system") != std::string::npos) found = pid;
    }
    ::closedir(d);
    return found;
  }

  testing::support::TempDir dir_{"vmbinding_boot"};
  testing::vmguest::Guest guest_;
  int net_[2] = {-1, -1};
  std::string console_, disk_, data_;
};

TEST_F(QEMUBootTest, GuestHonoursStopRequestAndStatesComeInOrder) {
  auto vm = MakeMachine("");
  auto states = vm->StateChangedNotify();
  EXPECT_EQ(vm->State(), State::Stopped);

  ASSERT_FALSE(vm->Start()) << Console();
  EXPECT_EQ(vm->State(), State::Running);
  ASSERT_TRUE(ConsoleShows(testing::vmguest::ReadyLine)) << Console();
  EXPECT_TRUE(vm->CanRequestStop());

  auto [sent, err] = vm->RequestStop();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(sent);
  auto seen = StatesUntil(states, State::Stopped);
  EXPECT_EQ(seen, (std::vector<State>{State::Starting, State::Running, State::Stopped})) << Console();
  EXPECT_NE(Console().find("power button pressed, powering off"), std::string::npos) << Console();
  EXPECT_EQ(vm->State(), State::Stopped);
  EXPECT_FALSE(vm->CanStop());
}

TEST_F(QEMUBootTest, GuestIgnoringStopRequestIsStoppedHard) {
  auto vm = MakeMachine(testing::vmguest::IgnorePowerButton);
  auto states = vm->StateChangedNotify();
  ASSERT_FALSE(vm->Start()) << Console();
  ASSERT_TRUE(ConsoleShows(testing::vmguest::ReadyLine)) << Console();

  auto [sent, err] = vm->RequestStop();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(ConsoleShows("power button pressed, ignored")) << Console();
  EXPECT_EQ(vm->State(), State::Running);

  ASSERT_TRUE(vm->CanStop());
  ASSERT_FALSE(vm->Stop());
  auto seen = StatesUntil(states, State::Stopped);
  EXPECT_EQ(seen, (std::vector<State>{State::Starting, State::Running, State::Stopping, State::Stopped}));
  EXPECT_EQ(vm->State(), State::Stopped);
}

// A QEMU that stops answering its monitor (here: stopped by a signal) fails
// the power-button press after the command's limit, and the hard stop
// still ends it.
TEST_F(QEMUBootTest, AWedgedQEMUFailsItsCommandsAndIsStillStopped) {
  auto vm = MakeMachine("");
  auto states = vm->StateChangedNotify();
  ASSERT_FALSE(vm->Start()) << Console();
  pid_t qemu = QEMUPid();
  ASSERT_GT(qemu, 0);
  ASSERT_EQ(::kill(qemu, SIGSTOP), 0);

  // Each call runs in a task of its own, so that a call that never
  // returns fails the test instead of hanging it.
  auto within = [&](std::function<void()> call, const char* what) {
    auto task = base::Go(std::move(call));
    int fired = base::Select(base::OnRecv(task.Done()), base::OnRecv(base::RealClock().After(std::chrono::seconds(40))));
    if (fired == 1) {
      ADD_FAILURE() << what << " did not return within 40s";
      ::kill(qemu, SIGKILL);  // lets the call end before the test does
      task.Wait();
      return false;
    }
    return true;
  };
  base::Error reqErr;
  bool sent = true;
  if (!within([&] { std::tie(sent, reqErr) = vm->RequestStop(); }, "RequestStop")) return;
  EXPECT_FALSE(sent);
  ASSERT_TRUE(reqErr);
  EXPECT_NE(reqErr.Message().find("no answer within"), std::string::npos) << reqErr.Message();

  base::Error stopErr;
  if (!within([&] { stopErr = vm->Stop(); }, "Stop")) return;
  EXPECT_FALSE(stopErr) << stopErr.Message();
  auto seen = StatesUntil(states, State::Stopped);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), State::Stopped);
  EXPECT_EQ(vm->State(), State::Stopped);
}

// The names QEMU gives its processor threads ("CPU 0/KVM", "ALL CPUs/TCG").
std::vector<std::string> ProcessorThreads(pid_t pid) {
  std::vector<std::string> names;
  DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = base::fs::ReadFile(fmt::format("/proc/{}/task/{}/comm", pid, e->d_name)).value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.find("/TCG") != std::string::npos || comm.find("/KVM") != std::string::npos) names.push_back(comm);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// An emulated guest's processors share one translator thread: with a thread
// each, QEMU 7.2 now and then crashes (a null memory region written to)
// while the guest remaps its PCI space early in the boot. Under KVM each
// processor keeps its thread.
TEST_F(QEMUBootTest, AnEmulatedGuestRunsAllItsProcessorsOnOneThread) {
  auto vm = MakeMachine("", 4);
  ASSERT_FALSE(vm->Start()) << Console();
  pid_t qemu = QEMUPid();
  ASSERT_GT(qemu, 0);
  auto threads = ProcessorThreads(qemu);
  if (fw::ProbeKVM().usable) {
    EXPECT_EQ(threads, (std::vector<std::string>{"CPU 0/KVM", "CPU 1/KVM", "CPU 2/KVM", "CPU 3/KVM"}));
  } else {
    EXPECT_EQ(threads, std::vector<std::string>{"ALL CPUs/TCG"});
  }
  ASSERT_FALSE(vm->Stop());
}

}  // namespace
}  // namespace vz
