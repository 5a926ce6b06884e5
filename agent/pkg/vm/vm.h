// The embedded Linux VM: the settings of one start (VMConfig), the running
// machine (VM), the state names callers wait for, and the package's
// process-wide values (folders, image table, memory size, last started VM).
//
//   auto vm = agent::vm::Start(ctx, {.WithGVisorNetwork = true, .LogsDir = logDir});
//   if (!vm) return vm.error();
//   auto done = (*vm)->WaitForState(ctx, {agent::vm::State::Stopped, agent::vm::State::Error});
//   (*vm)->Stop(stopCtx);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "rvsdk/ssh/client.h"
#include "vmbinding/virtualmachine.h"

namespace agent::vm {

struct VMConfig {
  // true: the in-process user-mode network; false: the framework's NAT.
  bool WithGVisorNetwork = false;
  // CIDR of the user-mode network; empty means kDefaultSubnet.
  std::string NetworkGatewaySubnet;
  // Folder of the console log "embedded-runtime.log".
  std::string LogsDir;
  // Empty: the built-in image of this architecture; "file://<path>": a
  // local image used where it lies.
  std::string ImageURI;
};

// A state name for WaitForState.
struct State {
  std::string name;
  static const State Stopped, Error, Unknown;
  friend bool operator==(const State&, const State&) = default;
};
// "Stopped", "Error", or "Uknown" for every other machine state.
State stateOf(vz::VirtualMachineState s);

// Dials into the VM's network (or the host's, in NAT mode).
struct ContextDialerFunc {
  base::net::Dialer dial;
  [[nodiscard]] base::Result<base::net::StreamPtr> DialContext(const base::Context& ctx, const std::string& network,
                                                               const std::string& address) const {
    return dial(ctx, network, address);
  }
};

// What the guest's power-off takes at most once its power button is pressed:
// its containers' stop (5 s each after SIGTERM, in parallel; with the
// engine's own work 10-11 s under emulation), the engine's end, the
// unmount of the data disk; with a margin for a loaded host.
inline constexpr base::Duration kGuestPowerOffWait = std::chrono::seconds(30);
// The fall-back for a guest that ignores the button: "poweroff" over SSH.
inline constexpr base::Duration kSSHPoweroffWait = std::chrono::seconds(6);
// The power button's wait in the clean-up of a start that failed, whose
// 20 s must leave room for the poweroff and the forced stop.
inline constexpr base::Duration kFailedBootPowerOffWait = std::chrono::seconds(8);
// A whole Stop: both waits, then the forced stop.
inline constexpr base::Duration kStopBudget = kGuestPowerOffWait + kSSHPoweroffWait + std::chrono::seconds(9);

// A started machine. Every operation may be called from several tasks.
class VM {
 public:
  virtual ~VM() = default;
  virtual ContextDialerFunc ContextDialer() const = 0;
  virtual std::string IP() const = 0;
  virtual rvsdk::ssh::ClientPtr SSHClient() const = 0;
  // Stops the machine, escalating request, poweroff, forced stop; fails
  // with ctx's error when the machine has not stopped by then.
  [[nodiscard]] virtual base::Error Stop(const base::Context& ctx) = 0;
  // Closed once the machine reaches one of states, or ctx ends.
  virtual base::Chan<base::Unit> WaitForState(const base::Context& ctx, std::vector<State> states) = 0;
};
using VMPtr = std::shared_ptr<VM>;

// The one VM. Its fields are written only inside Start (and by tests
// before use); watchers are guarded by mu.
class vzVM : public VM, public std::enable_shared_from_this<vzVM> {
 public:
  ContextDialerFunc ContextDialer() const override { return {dialer}; }
  std::string IP() const override { return ip; }
  rvsdk::ssh::ClientPtr SSHClient() const override { return sshClient; }
  base::Error Stop(const base::Context& ctx) override;
  base::Chan<base::Unit> WaitForState(const base::Context& ctx, std::vector<State> states) override;

  base::Chan<vz::VirtualMachineState> watchState(const base::Context& ctx);
  void notifyWatchers(vz::VirtualMachineState s);
  base::Error requestStop(const base::Context& ctx, base::Chan<base::Unit> done);
  base::Error sshPoweroff(const base::Context& ctx, base::Chan<base::Unit> done);
  base::Error stop();

  vz::Ptr<vz::VirtualMachine> vm;
  rvsdk::ssh::ClientPtr sshClient;
  std::string ip;
  std::string logsDir;
  base::net::Dialer dialer;
  std::function<void()> stopNetwork = [] {};
  // A watcher's channel and its end: a delivery gives up once the
  // watcher's context has ended, so a finished watcher holds no one up.
  struct watcher {
    base::Chan<vz::VirtualMachineState> ch;
    base::Context ctx;
  };
  mutable std::shared_mutex mu;  // guards watchers
  std::map<std::string, watcher> watchers;

  // Step limits, shortened by tests.
  base::Duration requestStopWait = kGuestPowerOffWait;
  base::Duration poweroffWait = kSSHPoweroffWait;
};

// Starts the VM and returns once its engine answers /_ping; a boot that
// takes longer than bootLimit() is stopped and fails with kBootTimedOut.
[[nodiscard]] base::Result<VMPtr> Start(const base::Context& ctx, const VMConfig& config);

// Stops the last started VM (20 s budget) and removes the VM folder.
[[nodiscard]] base::Error Reset();
// "embedded-runtime.log" in the last started VM's log folder, else in the
// agent's log folder.
std::string GetLogsFile();

// ---- process-wide values ----

// The agent's state folder; its error (not a process exit) comes back from
// every use when it cannot be determined.
[[nodiscard]] base::Result<std::string> stateDir();
// "vm" in the state folder.
[[nodiscard]] base::Result<std::string> vmDir();
// "run" in the configuration folder: the login key pair.
std::string loginKeyDir();
// One third of the host's memory, at most 6 GiB; 2 GiB when unreadable.
uint64_t vmMemorySize();
// The guest's processors: QX_EMBEDDED_CPUS when set (at most the host's
// count); else the host's count on KVM, and kEmulatedCPUs under emulation,
// where every processor takes turns on QEMU's one translator thread.
uint32_t vmCPUCount();
// bench/embedded, by boots and work alike: two processors take a build
// step of four busy processes 20-23 % and ten containers started at once
// 16-28 % less time than one, and boot within a few seconds of it; four
// take the busy step faster still but the starts no faster, and boot
// 4-7 s slower than two.
inline constexpr uint32_t kEmulatedCPUs = 2;
// How long a boot may take from the machine's start to its engine's first
// answer: an emulated cold boot (the data disk formatted) takes 16-20 s
// here, a busy machine a few times that. A guest that has not come up by
// then is stuck; QX_EMBEDDED_BOOT_TIMEOUT (a duration, "3m") sets another.
inline constexpr base::Duration kBootLimit = std::chrono::minutes(2);
base::Duration bootLimit();
// The kind of a boot that ran out of bootLimit: its message names the
// last line the guest's console reached.
inline const base::Kind kBootTimedOut{"embedded VM boot timed out"};
// The line of the console log at path that tells how far the guest came:
// the last line of the guest's own (not the kernel's "[ time ]" lines),
// else the last line; "" when the log is empty.
std::string consoleStage(const std::string& path);

// The last fully started VM (read and written atomically); null before.
std::shared_ptr<vzVM> lastStartedVM();
void setLastStartedVM(std::shared_ptr<vzVM> vm);
// Replaces the folders (tests).
void setFoldersForTest(std::string stateDir, std::string loginKeyDir);

// The object-storage host of the built-in images.
inline std::string imageStorageHost = "storage.quorvane.cloud";
// The built-in image of arch ("amd64", "arm64"); "unsupported architecture: %s" otherwise.
[[nodiscard]] base::Result<std::string> defaultImageFor(const std::string& arch);
// The built-in image of this build's architecture.
[[nodiscard]] base::Result<std::string> defaultImage();

inline constexpr uint64_t kDiffDiskSize = 8ull << 40;

// How long a NAT-mode start waits for the guest's lease in the host's DHCP
// leases file. Set only before any start (tests shorten it).
inline base::Duration natAddressWait = std::chrono::minutes(2);

// ---- image, disks, MAC ----
[[nodiscard]] base::Result<std::string> downloadVMImage(const base::Context& ctx, const std::string& dir,
                                                        const std::string& url);
// Downloads url into path, continuing a partial file with a Range request
// guarded by If-Range with the validator of the answer that began it
// (kept in path + ".validator"); a file changed on the server since, or a
// range that does not start where the part ends, restarts the download.
[[nodiscard]] base::Error downloadFile(const base::Context& ctx, const std::string& url, const std::string& path);
// The SHA-256 digest (lower-case hex) the publisher gives beside url, at
// url + ".sha256" in sha256sum form; empty when there is none (404).
[[nodiscard]] base::Result<std::string> publishedDigest(const base::Context& ctx, const std::string& url);
[[nodiscard]] base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupBaseDisk(const std::string& path);
[[nodiscard]] base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupDiffDisk(const std::string& dir);
[[nodiscard]] base::Error setupDiffDiskFile(const std::string& path);
[[nodiscard]] base::Error createDiffDiskFile(const std::string& path, uint64_t size);
struct SemVer {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const SemVer&) const = default;
};
[[nodiscard]] base::Result<SemVer> parseSemVer(const std::string& s);
[[nodiscard]] base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupDiffDiskConfig(const SemVer& kernel,
                                                                                       const std::string& path);
[[nodiscard]] base::Result<SemVer> osVersion();
[[nodiscard]] base::Result<vz::Ptr<vz::MACAddress>> getMacAddress(const std::string& dir);

// ---- cloud-init disk and NAT ----
[[nodiscard]] base::Result<vz::Ptr<vz::StorageDeviceConfiguration>> setupCIDataDisk(const std::string& dir,
                                                                                   const std::string& publicKey,
                                                                                   bool withGVisorNetwork);
[[nodiscard]] base::Result<vz::Ptr<vz::VirtioNetworkDeviceConfiguration>> natNetworkConfig();

// ---- login ----
[[nodiscard]] base::Result<std::pair<std::string, std::string>> internalSSHKey(const std::string& dir);
[[nodiscard]] base::Result<std::string> readPublicKey(const std::string& path);
// The 64-byte Ed25519 key of an unencrypted OpenSSH private-key file.
[[nodiscard]] base::Result<std::string> parseOpenSSHEd25519(const std::string& text);
[[nodiscard]] base::Result<rvsdk::ssh::ClientPtr> createSSHClient(const base::Context& ctx,
                                                                  const base::net::Dialer& dialer,
                                                                  const std::string& ip, const std::string& keyPath);

// ---- start ----
// The guest's engine socket, reached through the SSH connection.
inline constexpr char kEngineSocket[] = "/var/run/velkor.sock";
// Pings the engine (GET /_ping on kEngineSocket through client) every
// 100 ms until it answers 200 or ctx ends
// ("failed to wait for Velkor to start: %w").
[[nodiscard]] base::Error waitForVelkor(const base::Context& ctx, const rvsdk::ssh::ClientPtr& client);
[[nodiscard]] base::Result<vz::Ptr<vz::LinuxBootLoader>> createBootloader(const std::string& dir,
                                                                         const std::string& baseDisk);
[[nodiscard]] base::Error extractBootFile(const std::string& image, const std::string& prefix,
                                          const std::string& dest);
[[nodiscard]] base::Result<vz::Ptr<vz::VirtualMachineConfiguration>> createVMConfig(
    const std::string& baseDisk, const std::string& dir, const std::string& publicKey,
    const vz::Ptr<vz::MACAddress>& mac, int vmFd, const std::string& consoleLog);

}  // namespace agent::vm
