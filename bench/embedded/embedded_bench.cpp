// The embedded runtime as a user meets it: from the start of the built
// program (signed in to the stand-in cloud, the embedded runtime chosen, a
// fresh home) to its first answered /_ping, which boots the guest image of
// scripts/build-embedded-image.sh; against the same image booted bare in
// QEMU (same accelerator, processors, memory, a fresh data disk) until
// "velkor ps" succeeds over SSH, as the agent's own wait does. Both are
// first boots: the guest formats its disk and imports its image.
//
//   BENCH embedded_start_to_ping ratio=<program/bare> project=<s> baseline=<s> unit=s
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/vm/cidata.h"
#include "agent/pkg/vm/iso.h"
#include "agent/pkg/vm/vm.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "bench/support/bench.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"
#include "vmbinding/kvm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::minutes(5);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_embedded: %s\n", what.c_str());
  std::exit(1);
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Image() {
  const std::string out = std::string(QV_BUILD_DIR) + "/embedded-image/guest.iso";
  base::exec::Cmd cmd{.Path = "/bin/bash",
                      .Args = {std::string(QV_SOURCE_DIR) + "/scripts/build-embedded-image.sh", "--out", out,
                               "--build-dir", QV_BUILD_DIR},
                      .CombineStderr = true};
  auto [text, err] = cmd.Output(base::Background());
  if (err) Die("the image: " + text + err.Message());
  return out;
}

// The first /_ping through the program's endpoint, answered by the guest's engine.
double ProgramStartToPing(const std::string& image) {
  testing::support::TempDir dir("bench_embedded");
  auto peers = ::testing::cloud::AgentPeers::Start();
  if (!peers) Die(peers.error().Message());
  testing::e2e::Program prog(dir.path(), **peers);
  prog.AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=embedded");
  const std::string installed = prog.Home() + "/.local/share/quorvane/embedded-runtime/guest.iso";
  std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
  std::filesystem::create_symlink(image, installed);

  auto t = Clock::now();
  if (auto err = prog.Spawn((*peers)->ServiceToken("rt-bench", "svc|bench"))) Die(err.Message());
  std::string port;
  while (port.empty()) {
    if (Since(t) > 120) Die("the program wrote no endpoint:\n" + prog.Output());
    std::string out = prog.Output();
    if (out.find("runtime=embedded") != std::string::npos) {
      auto at = out.find("Agent process listening address=tcp://127.0.0.1:");
      if (at != std::string::npos) {
        at += std::strlen("Agent process listening address=tcp://127.0.0.1:");
        port = out.substr(at, out.find_first_not_of("0123456789", at) - at);
      }
    }
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (;;) {
    auto c = base::net::DialTCP(base::Background(), "127.0.0.1:" + port);
    if (c) {
      std::string got;
      if ((*c)->Write("GET /_ping HTTP/1.0\r\nHost: localhost\r\n\r\n").ok()) got = base::ReadAll(**c).value_or("");
      (*c)->Close().Ignore();
      // The engine's own answer, not the agent's.
      if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find("Libpod") != std::string::npos) break;
    }
    if (Since(t) > std::chrono::duration<double>(kLimit).count()) Die("no answered /_ping:\n" + prog.Output());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = Since(t);
  if (auto err = prog.Quit()) Die(err.Message());
  return secs;
}

// The same image, booted by hand.
double BareBootToEngine(const std::string& image) {
  testing::support::TempDir dir("bench_embedded_bare");
  std::string kernel, initrd;
  auto entries = agent::vm::isoReadDir(image, "/boot");
  if (!entries) Die(entries.error().Message());
  for (const auto& e : *entries) {
    auto data = agent::vm::isoReadFile(image, "/boot/" + e.name);
    if (!data) Die(data.error().Message());
    if (e.name.rfind("vmlinuz-", 0) == 0) kernel = dir.Write("vmlinuz", *data);
    if (e.name.rfind("initramfs-", 0) == 0) initrd = dir.Write("initramfs", *data);
  }
  if (kernel.empty() || initrd.empty()) Die("no kernel or RAM disk in " + image);
  const std::string key = dir.path() + "/key";
  base::exec::Cmd gen{.Path = "ssh-keygen", .Args = {"-t", "ed25519", "-q", "-N", "", "-f", key}};
  if (auto [o, err] = gen.Output(base::Background()); err) Die("ssh-keygen: " + o);
  auto pub = base::fs::ReadFile(key + ".pub");
  if (!pub) Die(pub.error().Message());
  const std::string cidata = dir.path() + "/cidata";
  if (auto err = agent::vm::generateCIDataDiskFile(cidata, *pub, false)) Die(err.Message());
  const std::string data = dir.path() + "/data";
  if (::truncate(dir.Write("data", "").c_str(), off_t(agent::vm::kDiffDiskSize)) != 0) Die("data disk");
  const int ssh = testing::support::FreePort();
  const bool kvm = vz::fw::ProbeKVM().usable;
  std::vector<std::string> args = {"/usr/bin/qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
                                   "-no-reboot", "-machine", "q35", "-accel", kvm ? "kvm" : "tcg,thread=single", "-cpu",
                                   kvm ? "host" : "max", "-smp",
                                   std::to_string(std::max(1u, std::thread::hardware_concurrency())), "-m",
                                   std::to_string(agent::vm::vmMemorySize() >> 20) + "M", "-kernel", kernel, "-initrd",
                                   initrd, "-append", "console=hvc0 ignore_loglevel"};
  int i = 0;
  for (const auto& [path, ro] : std::vector<std::pair<std::string, bool>>{{image, true}, {data, false}, {cidata, true}}) {
    args.insert(args.end(), {"-drive", "file=" + path + ",format=raw,if=none,id=d" + std::to_string(i) +
                                           ",readonly=" + (ro ? "on" : "off"),
                             "-device", "virtio-blk-pci,drive=d" + std::to_string(i)});
    i++;
  }
  args.insert(args.end(), {"-netdev", "user,id=n0,hostfwd=tcp:127.0.0.1:" + std::to_string(ssh) + "-:22", "-device",
                           "virtio-net-pci,netdev=n0", "-device", "virtio-serial-pci", "-chardev",
                           "file,id=c0,path=" + dir.path() + "/console.log", "-device", "virtconsole,chardev=c0",
                           "-device", "virtio-rng-pci"});
  auto t = Clock::now();
  auto qemu = testing::e2e::Child::Spawn(args, {"PATH=/usr/bin:/bin"}, dir.path() + "/qemu.out");
  if (!qemu) Die(qemu.error().Message());
  for (;;) {
    base::exec::Cmd ps{.Path = "/usr/bin/ssh",
                       .Args = {"-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                "BatchMode=yes", "-o", "ConnectTimeout=5", "-i", key, "-p", std::to_string(ssh),
                                "root@127.0.0.1", "velkor ps"},
                       .TimeLimit = std::chrono::seconds(30),
                       .CombineStderr = true};
    if (auto [o, err] = ps.Output(base::Background()); !err) break;
    if (Since(t) > std::chrono::duration<double>(kLimit).count())
      Die("the bare guest's engine never answered:\n" + base::fs::ReadFile(dir.path() + "/console.log").value_or(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = Since(t);
  (*qemu)->Stop(std::chrono::seconds(5));
  return secs;
}

}  // namespace

int main() {
  const std::string image = Image();
  std::vector<double> project, baseline;
  // Rounds alternate; a boot is long, so few.
  for (int round = 0; round < 2; ++round) {
    baseline.push_back(BareBootToEngine(image));
    project.push_back(ProgramStartToPing(image));
  }
  bench::Report("embedded_start_to_ping", project, baseline, "s");
  return 0;
}
