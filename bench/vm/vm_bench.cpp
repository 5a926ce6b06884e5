// Time from Start (warm image: already downloaded) until the guest engine
// answers, against a bare boot of the same kernel and RAM disk through the
// binding until the guest's start script has run; rounds alternate.
// Under emulation the figure only tracks regressions.
//
//   BENCH vm_start_to_engine ratio=<start/bare> project=<s> baseline=<s> unit=s
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/pkg/vm/vm.h"
#include "base/fs.h"
#include "testing/imageserver/imageserver.h"
#include "testing/support/tempdir.h"
#include "testing/vmguest/engine_guest.h"
#include "vmbinding/backend.h"
#include "bench/support/bench.h"

namespace vz::fw {
// Declared by hand instead of through a header, so the name and namespace must match the
// definition exactly or the link fails.
std::shared_ptr<Hypervisor> NewQEMUHypervisor();
}

namespace {

constexpr int kRounds = bench::kMinRounds;
// Bounds the agent's start. BareBoot repeats the same limit as a literal 360 seconds, so change
// both together.
constexpr auto kLimit = std::chrono::minutes(6);

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_vm: %s\n", what.c_str());
  exit(1);
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The clock is read again as soon as agent::vm::Start returns, so neither the error check nor the
// shutdown counts towards the figure.
double StartToEngine(const agent::vm::VMConfig& cfg) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
  auto t = std::chrono::steady_clock::now();
  auto vm = agent::vm::Start(ctx, cfg);
  double secs = Since(t);
  if (!vm) Die(vm.error().Message());
  // Stopping gets a context of its own: a slow start that used up most of ctx would otherwise
  // leave it no time.
  auto [sctx, scancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  (void)(*vm)->Stop(sctx);
  scancel();
  cancel();
  return secs;
}

double BareBoot(const std::string& kernel, const std::string& initrd, const std::string& console) {
  auto loader = vz::NewLinuxBootLoader(kernel, {vz::WithInitrd(initrd), vz::WithCommandLine("console=hvc0")});
  if (!loader) Die(loader.error().Message());
  // hardware_concurrency may return 0, hence the floor of one CPU. The division and multiplication
  // round the memory down to whole MiB: 1,500,000 bytes would become 1,048,576.
  auto config = vz::NewVirtualMachineConfiguration(*loader, std::max(1u, std::thread::hardware_concurrency()),
                                                   agent::vm::vmMemorySize() / (1 << 20) * (1 << 20));
  if (!config) Die(config.error().Message());
  // The rounds share one console path, so text of an earlier boot must be gone before the first
  // poll, or its ready line would end the wait at once.
  auto serial = vz::NewFileSerialPortAttachment(console, false);
  if (!serial) Die(serial.error().Message());
  auto port = vz::NewVirtioConsoleDeviceSerialPortConfiguration(*serial);
  (*config)->SetSerialPortsVirtualMachineConfiguration({*port});
  auto vm = vz::NewVirtualMachine(*config);
  if (!vm) Die(vm.error().Message());
  auto t = std::chrono::steady_clock::now();
  if (auto err = (*vm)->Start()) Die(err.Message());
  // An unreadable console file counts as not ready yet. The sleep makes the result coarse: the
  // guest may have been ready some 50 ms before it is noticed.
  for (;;) {
    auto log = base::fs::ReadFile(console);
    if (log && log->find("vmguest: ready") != std::string::npos) break;
    if (Since(t) > 360) Die("bare guest never got ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double secs = Since(t);
  (void)(*vm)->Stop();
  return secs;
}

using bench::Median;

}  // namespace

int main() {
  vz::fw::SetHypervisor(vz::fw::NewQEMUHypervisor());
  testing::support::TempDir dir("bench_vm");
  auto iso = testing::vmguest::BuildEngineImage(dir.path() + "/guest");
  if (!iso) Die(iso.error().Message());
  // Must come before the first start. The path in vmdir below depends on the state folder given
  // here.
  agent::vm::setFoldersForTest(dir.path() + "/state", dir.path() + "/run");
  std::string logs = dir.path() + "/logs";
  if (auto err = base::fs::MkdirAll(logs, 0755)) Die(err.Message());
  ::testing::ImageServer srv(*iso);
  agent::vm::VMConfig cfg{.WithGVisorNetwork = true, .LogsDir = logs, .ImageURI = srv.URL("/engine.iso")};
  // The bare boots depend on this run too, as they load the kernel and RAM disk it leaves under
  // state/vm.
  StartToEngine(cfg);  // downloads the image: the rounds start warm

  std::string vmdir = dir.path() + "/state/vm";
  std::vector<double> project, baseline;
  // Each side goes first in every other round.
  for (int i = 0; i < kRounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      // In round 0 side 0 is the project and side 1 the baseline; in round 1 the sum is odd for
      // side 0, so the baseline goes first. Both vectors end with kRounds samples.
      if ((side + i) % 2 == 0) project.push_back(StartToEngine(cfg));
      else baseline.push_back(BareBoot(vmdir + "/vmlinuz", vmdir + "/initramfs", dir.path() + "/bare-console.log"));
    }
  }
  bench::Report("vm_start_to_engine", project, baseline, "s");
  return 0;
}
