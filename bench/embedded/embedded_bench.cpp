// The embedded runtime as a user meets it, for each guest processor count
// (1, 2, 4 and the host's, or those given as arguments): from the start of
// the built program (signed in to the stand-in cloud, the embedded runtime
// chosen) to its first answered /_ping, which boots the guest image of
// scripts/build-embedded-image.sh; against the same image booted bare in
// QEMU with the program's accelerator, processors and memory, until its
// engine answers /_ping over an SSH forward of its socket (the path the
// program's own answer takes). Cold: a fresh data disk, which the guest
// formats and fills with its image; warm: the second boot of that disk.
// On the warm program it also times `docker run --rm busybox true`, a
// `docker build` with one RUN step, a build step of four busy processes
// (a parallel compile's shape), ten `docker run -d -p` started at once
// (until the last has returned), and samples QEMU's idle CPU and memory.
//
//   BENCH embedded_start_to_ping_<cold|warm>_cpus<N> ratio=<program/bare> project=<s> baseline=<s> unit=s
//   MEASURE embedded cpus=<N> cold=<s> warm=<s> run_rm=<s> build=<s> busy_build=<s> parallel_runs=<s>
//           qemu_idle_cpu=<% of a core> qemu_rss=<MiB> quit=<s>
//
//   bench_embedded first-boots [N]   (N first boots to the data disk's mount)
//   bench_embedded [N...]     (QV_BENCH_ROUNDS: rounds per count, default 5;
//                              QV_BENCH_NO_BARE=1: no bare boots, ratio 0)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "base/task.h"
#include "bench/support/bench.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"
#include "vmbinding/kvm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLimit = 300;  // seconds for any one boot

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

// One GET /_ping on 127.0.0.1:port: whether the engine itself answered.
bool EnginePing(int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto c = base::net::DialTCP(ctx, "127.0.0.1:" + std::to_string(port));
  if (!c) {
    cancel();
    return false;
  }
  // A forward can accept and then never answer: the read ends with ctx too.
  auto conn = *c;
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close().Ignore(); });
  std::string got;
  // The answer is complete at its Content-Length: a forward may keep the
  // connection open after it.
  if (conn->Write("GET /_ping HTTP/1.0\r\nHost: localhost\r\n\r\n").ok()) {
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n) break;
      got.append(buf, *n);
      auto head = got.find("\r\n\r\n");
      auto len = got.find("Content-Length: ");
      if (head != std::string::npos && len != std::string::npos && len < head &&
          got.size() >= head + 4 + std::stoul(got.substr(len + 16)))
        break;
    }
  }
  stop();
  cancel();
  conn->Close().Ignore();
  // HTTP/1.0 from the engine itself, 1.1 through the program.
  return got.size() > 13 && got.rfind("HTTP/1.", 0) == 0 && got.compare(8, 5, " 200 ") == 0 && got.find("Libpod") != std::string::npos;
}

struct Run {
  std::string text;
  double secs = 0;
  bool ok = false;
};
Run Exec(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env) {
  base::exec::Cmd cmd{.Path = path, .Args = args, .ExtraEnv = std::move(env), .TimeLimit = std::chrono::seconds(600),
                      .CombineStderr = true};
  auto t = Clock::now();
  auto [text, err] = cmd.Output(base::Background());
  return {text, Since(t), !err};
}

// The QEMU process whose command line names dir.
pid_t QemuUnder(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = base::fs::ReadFile(e.path().string() + "/cmdline").value_or("");
    if (cmd.rfind("/usr/bin/qemu-system", 0) == 0 && cmd.find(dir) != std::string::npos) return pid_t(std::stol(name));
  }
  return -1;
}

// CPU seconds (user + system) of pid so far.
double CPUSeconds(pid_t pid) {
  std::string stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    f.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Fields from the state on: utime is the 12th, stime the 13th.
  if (f.size() < 13) return 0;
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

double RSSMiB(pid_t pid) {
  std::string status = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stod(status.substr(at + 6)) / 1024;
}

struct ProgramFigures {
  double ping = 0, runRm = 0, build = 0, busyBuild = 0, parallelRuns = 0, idleCPU = 0, rss = 0, quit = 0;
};

// The work of each busy process of the build step: a shell loop, the same
// count at every processor count.
constexpr int kBusyLoop = 100000;
constexpr int kParallelRuns = 10;

// One start of prog to its first answered /_ping, and its quit; with
// details, the warm measurements too.
ProgramFigures ProgramRun(testing::e2e::Program& prog, ::testing::cloud::AgentPeers& peers, const std::string& dir,
                          bool details) {
  ProgramFigures out;
  const size_t from = prog.Output().size();
  auto t = Clock::now();
  if (auto err = prog.Spawn(peers.ServiceToken("rt-bench", "svc|bench"))) Die(err.Message());
  int port = 0;
  while (port == 0) {
    if (Since(t) > 120) Die("the program wrote no endpoint:\n" + prog.Output());
    std::string o = prog.Output();
    const char* mark = "Agent process listening address=tcp://127.0.0.1:";
    auto at = o.find(mark, from);
    if (at != std::string::npos && o.find("runtime=embedded", from) != std::string::npos)
      port = std::atoi(o.c_str() + at + std::strlen(mark));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!EnginePing(port)) {
    if (Since(t) > kLimit) Die("no answered /_ping:\n" + prog.Output());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.ping = Since(t);
  if (details) {
    std::vector<std::string> env = {"DOCKER_HOST=tcp://127.0.0.1:" + std::to_string(port),
                                    "DOCKER_CONFIG=" + dir + "/docker-config", "HOME=" + dir};
    std::vector<double> runs;
    for (int i = 0; i < 3; i++) {
      Run r = Exec("/usr/bin/docker", {"run", "--rm", "busybox", "true"}, env);
      if (!r.ok) Die("docker run: " + r.text);
      runs.push_back(r.secs);
    }
    out.runRm = bench::Median(runs);
    const std::string ctx = dir + "/build-" + std::to_string(Clock::now().time_since_epoch().count());
    std::filesystem::create_directories(ctx);
    base::fs::WriteFileAtomic(ctx + "/Dockerfile", "FROM busybox\nRUN echo built > /built.txt\n", 0644).Ignore();
    Run b = Exec("/usr/bin/docker", {"build", "-q", ctx}, env);
    if (!b.ok) Die("docker build: " + b.text);
    out.build = b.secs;
    // Four busy processes in one step; a fresh context, so no cached layer.
    const std::string busy = ctx + "-busy";
    std::filesystem::create_directories(busy);
    base::fs::WriteFileAtomic(busy + "/Dockerfile",
                              "FROM busybox\nRUN echo " + std::to_string(Clock::now().time_since_epoch().count()) +
                                  " && for p in 1 2 3 4; do (i=0; while [ $i -lt " + std::to_string(kBusyLoop) +
                                  " ]; do i=$((i+1)); done) & done; wait\n",
                              0644)
        .Ignore();
    Run bb = Exec("/usr/bin/docker", {"build", "-q", busy}, env);
    if (!bb.ok) Die("docker build (busy): " + bb.text);
    out.busyBuild = bb.secs;
    // Ten published containers started at once, until the last has returned.
    {
      std::vector<base::Task> runs;
      std::vector<Run> results(kParallelRuns);
      auto t0 = Clock::now();
      for (int i = 0; i < kParallelRuns; i++) {
        const int port = testing::support::FreePort();
        runs.push_back(base::Go([&, i, port] {
          results[i] = Exec("/usr/bin/docker",
                            {"run", "-d", "--name", "par" + std::to_string(i), "-p", std::to_string(port) + ":80",
                             "busybox", "httpd", "-f", "-p", "80"},
                            env);
        }));
      }
      for (auto& r : runs) r.Wait();
      out.parallelRuns = Since(t0);
      for (int i = 0; i < kParallelRuns; i++)
        if (!results[i].ok) Die("docker run -d -p: " + results[i].text);
      std::vector<std::string> rm = {"rm", "-f"};
      for (int i = 0; i < kParallelRuns; i++) rm.push_back("par" + std::to_string(i));
      Run r = Exec("/usr/bin/docker", rm, env);
      if (!r.ok) Die("docker rm: " + r.text);
    }
    pid_t qemu = QemuUnder(prog.Home());
    if (qemu < 0) Die("no QEMU under " + prog.Home());
    // Idle: the guest's own start-up work over, nothing asked of it.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double c0 = CPUSeconds(qemu);
    auto s0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    out.idleCPU = (CPUSeconds(qemu) - c0) / Since(s0) * 100;
    out.rss = RSSMiB(qemu);
  }
  auto q = Clock::now();
  if (auto err = prog.Quit()) Die(err.Message());
  out.quit = Since(q);
  // Where the time went: the program's log and the guest's console.
  if (const char* keep = std::getenv("QV_BENCH_KEEP")) {
    std::string all = prog.Output() + "\n---- console\n";
    for (const auto& e : std::filesystem::recursive_directory_iterator(prog.Home()))
      if (e.path().filename() == "embedded-runtime.log") all += base::fs::ReadFile(e.path().string()).value_or("");
    base::fs::WriteFileAtomic(std::string(keep) + (details ? ".warm" : ".cold"), all, 0644).Ignore();
  }
  return out;
}

struct BareGuest {
  std::string kernel, initrd, key, cidata, data;
};

BareGuest PrepareBare(const testing::support::TempDir& dir, const std::string& image) {
  BareGuest g;
  auto entries = agent::vm::isoReadDir(image, "/boot");
  if (!entries) Die(entries.error().Message());
  for (const auto& e : *entries) {
    auto data = agent::vm::isoReadFile(image, "/boot/" + e.name);
    if (!data) Die(data.error().Message());
    if (e.name.rfind("vmlinuz-", 0) == 0) g.kernel = dir.Write("vmlinuz", *data);
    if (e.name.rfind("initramfs-", 0) == 0) g.initrd = dir.Write("initramfs", *data);
  }
  if (g.kernel.empty() || g.initrd.empty()) Die("no kernel or RAM disk in " + image);
  g.key = dir.path() + "/key";
  base::exec::Cmd gen{.Path = "ssh-keygen", .Args = {"-t", "ed25519", "-q", "-N", "", "-f", g.key}};
  if (auto [o, err] = gen.Output(base::Background()); err) Die("ssh-keygen: " + o);
  auto pub = base::fs::ReadFile(g.key + ".pub");
  if (!pub) Die(pub.error().Message());
  g.cidata = dir.path() + "/cidata";
  if (auto err = agent::vm::generateCIDataDiskFile(g.cidata, *pub, false)) Die(err.Message());
  g.data = dir.path() + "/data";
  if (::truncate(dir.Write("data", "").c_str(), off_t(agent::vm::kDiffDiskSize)) != 0) Die("data disk");
  return g;
}

// The image booted by hand, to its engine's first /_ping over SSH.
double BareBoot(const testing::support::TempDir& dir, const BareGuest& g, const std::string& image, int cpus) {
  const int ssh = testing::support::FreePort();
  const int fwd = testing::support::FreePort();
  const bool kvm = vz::fw::ProbeKVM().usable;
  // The program's machine (vmbinding/qemu.cpp), its network QEMU's own.
  std::vector<std::string> args = {"/usr/bin/qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
                                   "-no-reboot", "-name", "bare,debug-threads=on", "-machine", "q35", "-accel",
                                   kvm ? "kvm" : "tcg,thread=single", "-cpu", kvm ? "host" : "max", "-smp",
                                   std::to_string(cpus), "-m", std::to_string(agent::vm::vmMemorySize() >> 20) + "M",
                                   "-kernel", g.kernel, "-initrd", g.initrd, "-append", "console=hvc0 ignore_loglevel"};
  int i = 0;
  for (const auto& [path, ro] : std::vector<std::pair<std::string, bool>>{{image, true}, {g.data, false}, {g.cidata, true}}) {
    args.insert(args.end(), {"-drive", "file=" + path + ",format=raw,if=none,id=d" + std::to_string(i) +
                                           ",readonly=" + (ro ? "on" : "off"),
                             "-device", "virtio-blk-pci,drive=d" + std::to_string(i)});
    i++;
  }
  args.insert(args.end(), {"-netdev", "user,id=n0,hostfwd=tcp:127.0.0.1:" + std::to_string(ssh) + "-:22", "-device",
                           "virtio-net-pci,netdev=n0", "-device", "virtio-serial-pci", "-chardev",
                           "file,id=c0,path=" + dir.path() + "/console.log,append=on", "-device",
                           "virtconsole,chardev=c0", "-object", "rng-random,id=rng0,filename=/dev/urandom", "-device",
                           "virtio-rng-pci,rng=rng0", "-device", "virtio-balloon-pci"});
  const std::vector<std::string> forward = {
      "/usr/bin/ssh", "-N", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
      "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "ExitOnForwardFailure=yes", "-i", g.key, "-p",
      std::to_string(ssh), "-L", "127.0.0.1:" + std::to_string(fwd) + ":/var/run/velkor.sock", "root@127.0.0.1"};
  auto t = Clock::now();
  auto qemu = testing::e2e::Child::Spawn(args, {"PATH=/usr/bin:/bin"}, dir.path() + "/qemu.out");
  if (!qemu) Die(qemu.error().Message());
  std::unique_ptr<testing::e2e::Child> tunnel;
  for (;;) {
    if (!tunnel || tunnel->Exited()) {
      auto c = testing::e2e::Child::Spawn(forward, {"PATH=/usr/bin:/bin"}, dir.path() + "/ssh.out");
      if (!c) Die(c.error().Message());
      tunnel = std::move(*c);
    }
    if (EnginePing(fwd)) break;
    if (Since(t) > kLimit)
      Die("the bare guest's engine never answered:\n" + base::fs::ReadFile(dir.path() + "/console.log").value_or(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = Since(t);
  tunnel->Stop(std::chrono::seconds(1));
  // The guest's clean power-off keeps the disk's journal clean for the warm boot.
  base::exec::Cmd off{.Path = "/usr/bin/ssh",
                      .Args = {"-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                               "BatchMode=yes", "-o", "ConnectTimeout=5", "-i", g.key, "-p", std::to_string(ssh),
                               "root@127.0.0.1", "poweroff"},
                      .TimeLimit = std::chrono::seconds(30)};
  off.Output(base::Background()).second.Ignore();
  if ((*qemu)->Wait(std::chrono::seconds(60)) == -1) (*qemu)->Stop(std::chrono::seconds(5));
  return secs;
}

// The guest's uptime on the console line that holds what, or -1.
double ConsoleAt(const std::string& console, const std::string& what) {
  auto at = console.find(what);
  if (at == std::string::npos) return -1;
  auto t = console.find("(at ", at);
  auto eol = console.find('\n', at);
  if (t == std::string::npos || (eol != std::string::npos && t > eol)) return -1;
  return std::atof(console.c_str() + t + 4);
}

// First boots of the bare image, each on a fresh 8 TiB sparse data disk,
// to the console's "data disk ... mounted": the format's time by the
// guest's clock, and any boot that stops on the way (no mount in kLimit).
//   MEASURE embedded_first_boot i=<n> format=<s> mounted_at=<s> host=<s>
//   MEASURE embedded_first_boots boots=<n> stalled=<n> format_max=<s> format_median=<s>
int FirstBoots(const std::string& image, int n) {
  std::vector<double> formats;
  int stalled = 0;
  const bool kvm = vz::fw::ProbeKVM().usable;
  for (int i = 0; i < n; i++) {
    testing::support::TempDir dir("bench_embedded_first");
    BareGuest g = PrepareBare(dir, image);
    std::vector<std::string> args = {"/usr/bin/qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display",
                                     "none", "-no-reboot", "-machine", "q35", "-accel",
                                     kvm ? "kvm" : "tcg,thread=single", "-cpu", kvm ? "host" : "max", "-smp", "1",
                                     "-m", std::to_string(agent::vm::vmMemorySize() >> 20) + "M", "-kernel", g.kernel,
                                     "-initrd", g.initrd, "-append", "console=hvc0 ignore_loglevel"};
    int d = 0;
    for (const auto& [path, ro] : std::vector<std::pair<std::string, bool>>{{image, true}, {g.data, false}, {g.cidata, true}}) {
      args.insert(args.end(), {"-drive", "file=" + path + ",format=raw,if=none,id=d" + std::to_string(d) +
                                             ",readonly=" + (ro ? "on" : "off"),
                               "-device", "virtio-blk-pci,drive=d" + std::to_string(d)});
      d++;
    }
    args.insert(args.end(), {"-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0", "-device",
                             "virtio-serial-pci", "-chardev", "file,id=c0,path=" + dir.path() + "/console.log",
                             "-device", "virtconsole,chardev=c0", "-object", "rng-random,id=rng0,filename=/dev/urandom",
                             "-device", "virtio-rng-pci,rng=rng0"});
    auto t = Clock::now();
    auto qemu = testing::e2e::Child::Spawn(args, {"PATH=/usr/bin:/bin"}, dir.path() + "/qemu.out");
    if (!qemu) Die(qemu.error().Message());
    std::string console;
    double mounted = -1;
    while (Since(t) < kLimit) {
      console = base::fs::ReadFile(dir.path() + "/console.log").value_or("");
      if ((mounted = ConsoleAt(console, " mounted (at ")) >= 0) break;
      if (console.find("cannot mount") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double host = Since(t);
    (*qemu)->Stop(std::chrono::seconds(0));
    const double formatting = ConsoleAt(console, "formatting the data disk");
    if (mounted < 0 || formatting < 0) {
      stalled++;
      std::printf("MEASURE embedded_first_boot i=%d stalled after %.1f s; console's end:\n%s\n", i, host,
                  console.substr(console.size() > 2000 ? console.size() - 2000 : 0).c_str());
    } else {
      formats.push_back(mounted - formatting);
      std::printf("MEASURE embedded_first_boot i=%d format=%.2f mounted_at=%.2f host=%.1f\n", i, mounted - formatting,
                  mounted, host);
    }
    std::fflush(stdout);
  }
  std::printf("MEASURE embedded_first_boots boots=%d stalled=%d format_max=%.2f format_median=%.2f\n", n, stalled,
              formats.empty() ? 0 : *std::max_element(formats.begin(), formats.end()), bench::Median(formats));
  return stalled == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = Image();
  if (argc >= 2 && std::string(argv[1]) == "first-boots") return FirstBoots(image, argc >= 3 ? std::atoi(argv[2]) : 10);
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) {
    counts = {1, 2, 4, int(std::max(1u, std::thread::hardware_concurrency()))};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  }
  const int rounds = std::max(1, std::getenv("QV_BENCH_ROUNDS") ? std::atoi(std::getenv("QV_BENCH_ROUNDS")) : bench::kMinRounds);
  std::printf("embedded: %s, host processors %u\n", vz::fw::ProbeKVM().usable ? "KVM" : "emulated (no usable KVM)",
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  for (int cpus : counts) {
    std::vector<double> progCold, progWarm, bareCold, bareWarm, runRm, build, busyBuild, parallelRuns, idle, rss, quit;
    auto bare = [&] {
      if (std::getenv("QV_BENCH_NO_BARE")) {
        bareCold.push_back(0);
        bareWarm.push_back(0);
        return;
      }
      testing::support::TempDir dir("bench_embedded_bare");
      BareGuest g = PrepareBare(dir, image);
      bareCold.push_back(BareBoot(dir, g, image, cpus));
      bareWarm.push_back(BareBoot(dir, g, image, cpus));
    };
    // Each side goes first in every other round.
    for (int r = 0; r < rounds; r++) {
      if (r % 2 == 0) bare();
      testing::support::TempDir dir("bench_embedded");
      auto peers = ::testing::cloud::AgentPeers::Start();
      if (!peers) Die(peers.error().Message());
      testing::e2e::Program prog(dir.path(), **peers);
      prog.AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=embedded");
      prog.AddEnv("QX_EMBEDDED_CPUS=" + std::to_string(cpus));
      if (std::getenv("QV_BENCH_KEEP")) prog.AddEnv("QX_CLOUD_LOGS_VERBOSE=true");
      const std::string installed = prog.Home() + "/.local/share/quorvane/embedded-runtime/guest.iso";
      std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
      std::filesystem::create_symlink(image, installed);
      progCold.push_back(ProgramRun(prog, **peers, dir.path(), false).ping);
      ProgramFigures w = ProgramRun(prog, **peers, dir.path(), true);
      progWarm.push_back(w.ping);
      runRm.push_back(w.runRm);
      build.push_back(w.build);
      busyBuild.push_back(w.busyBuild);
      parallelRuns.push_back(w.parallelRuns);
      idle.push_back(w.idleCPU);
      rss.push_back(w.rss);
      quit.push_back(w.quit);
      if (r % 2 == 1) bare();
    }
    bench::Report("embedded_start_to_ping_cold_cpus" + std::to_string(cpus), progCold, bareCold, "s");
    bench::Report("embedded_start_to_ping_warm_cpus" + std::to_string(cpus), progWarm, bareWarm, "s");
    std::printf(
        "MEASURE embedded cpus=%d cold=%.1f warm=%.1f run_rm=%.1f build=%.1f busy_build=%.1f parallel_runs=%.1f "
        "qemu_idle_cpu=%.1f qemu_rss=%.0f quit=%.1f\n",
        cpus, bench::Median(progCold), bench::Median(progWarm), bench::Median(runRm), bench::Median(build),
        bench::Median(busyBuild), bench::Median(parallelRuns), bench::Median(idle), bench::Median(rss),
        bench::Median(quit));
    std::fflush(stdout);
  }
  return 0;
}
