/*
 * Works out what a VM start needs from the host and the environment: folders, memory, processor
 * count, boot limit and image address. The folders are looked up on first use and kept behind a
 * mutex, while the memory, processor and boot values are computed once and then stay fixed for the
 * life of the process. The last started VM is a shared pointer swapped atomically, and the console
 * log is read afresh on each request.
 */
#include "agent/pkg/vm/vm.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/store.h"
#include "base/duration.h"
#include "base/fs.h"
#include "vmbinding/kvm.h"

namespace agent::vm {

const State State::Stopped{"Stopped"};
const State State::Error{"Error"};
const State State::Unknown{"Uknown"};

State stateOf(vz::VirtualMachineState s) {
  switch (s) {
    case vz::VirtualMachineState::Stopped: return State::Stopped;
    case vz::VirtualMachineState::Error: return State::Error;
    default: return State::Unknown;
  }
}

namespace {

struct folders {
  std::mutex mu;  // guards the fields
  bool set = false;
  base::Result<std::string> state = std::string();
  std::string loginKeys;
};

// Does the lookup under the lock but releases it on return, so callers lock mu again before
// touching a field. The mutex is not recursive: calling this while holding it would deadlock.
folders& theFolders() {
  static folders f;
  std::lock_guard<std::mutex> lk(f.mu);
  if (!f.set) {
    // Set before the lookups, so a failure is logged once and kept rather than retried; loginKeys
    // then stays empty.
    f.set = true;
    f.state = state::DefaultDir();
    if (!f.state) logs::Logger().Error("Failed to get state directory", "error", f.state.error());
    if (auto dir = config::ConfigDir())
      f.loginKeys = base::fs::JoinPath(*dir, "run");
    else
      logs::Logger().Error("Failed to get configuration directory", "error", dir.error());
  }
  return f;
}

uint64_t computeMemory() {
  constexpr uint64_t kMax = 6ull << 30, kFallback = 2ull << 30;
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) {
    logs::Logger().Warn("Failed to get memory stats, falling back to the default RAM setting", "err",
                        base::Error(base::fs::NewPathError("sysinfo", "", errno)), "ram_gb",
                        fmt::format("{} GB", kFallback >> 30));
    return kFallback;
  }
  // totalram counts units of mem_unit bytes; widening it first makes the product 64-bit.
  uint64_t total = uint64_t(si.totalram) * si.mem_unit;
  // A 12 GiB host gives 4 GiB; a 24 GiB host is capped at 6 GiB.
  return std::min(total / 3, kMax);
}

std::shared_ptr<vzVM> lastVM;  // read and written through std::atomic_load/store

}  // namespace

base::Result<std::string> stateDir() {
  auto& f = theFolders();
  std::lock_guard<std::mutex> lk(f.mu);
  return f.state;
}

base::Result<std::string> vmDir() {
  auto d = stateDir();
  if (!d) return d.error();
  return base::fs::JoinPath(*d, "vm");
}

std::string loginKeyDir() {
  auto& f = theFolders();
  std::lock_guard<std::mutex> lk(f.mu);
  return f.loginKeys;
}

void setFoldersForTest(std::string state, std::string loginKeys) {
  // This call completes the first lookup, so a later one cannot overwrite the values given here.
  auto& f = theFolders();
  std::lock_guard<std::mutex> lk(f.mu);
  f.state = std::move(state);
  f.loginKeys = std::move(loginKeys);
}

uint32_t vmCPUCount() {
  static const uint32_t n = [] {
    const uint32_t host = std::max(1u, std::thread::hardware_concurrency());
    if (const char* v = std::getenv("QX_EMBEDDED_CPUS"); v && *v) {
      char* end = nullptr;
      unsigned long want = std::strtoul(v, &end, 10);
      // With 4 host processors "8" gives 4, while "0" or "2x" is warned about and falls through to
      // the default.
      if (*end == 0 && want >= 1) return uint32_t(std::min<unsigned long>(want, host));
      logs::Logger().Warn("Ignoring QX_EMBEDDED_CPUS: not a processor count", "value", v);
    }
    return vz::fw::ProbeKVM().usable ? host : std::min(host, kEmulatedCPUs);
  }();
  return n;
}

base::Duration bootLimit() {
  // The environment is read on the first call alone; later changes to it have no effect.
  static const base::Duration limit = [] {
    if (const char* v = std::getenv("QX_EMBEDDED_BOOT_TIMEOUT"); v && *v) {
      if (auto d = base::ParseDuration(v); d && *d > base::Duration(0)) return *d;
      logs::Logger().Warn("Ignoring QX_EMBEDDED_BOOT_TIMEOUT: not a positive duration", "value", v);
    }
    return kBootLimit;
  }();
  return limit;
}

std::string consoleStage(const std::string& path) {
  std::string text = base::fs::ReadFile(path).value_or("");
  std::string last, own;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line still without its newline counts too.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    last = line;
    // For "Starting engine" followed by "[ 3.1] eth0 up", own stays at the first while last moves
    // on, so the first is returned.
    if (line[0] != '[') own = line;
  }
  return own.empty() ? last : own;
}

uint64_t vmMemorySize() {
  static const uint64_t size = computeMemory();
  return size;
}

std::shared_ptr<vzVM> lastStartedVM() { return std::atomic_load(&lastVM); }
void setLastStartedVM(std::shared_ptr<vzVM> vm) { std::atomic_store(&lastVM, std::move(vm)); }

base::Result<std::string> defaultImageFor(const std::string& arch) {
  if (arch == "arm64") return "https://" + imageStorageHost + "/iso/33/alpine-qxd-image-aarch64.iso";
  if (arch == "amd64") return "https://" + imageStorageHost + "/iso/33/alpine-qxd-image-x86_64.iso";
  return base::Errorf("unsupported architecture: {}", arch);
}

base::Result<std::string> defaultImage() {
#if defined(__linux__)
  // The image this machine built: the cloud's is made for another host.
  auto path = config::DefaultEmbeddedImagePath();
  if (!path) return path.error();
  if (auto st = base::fs::Stat(*path); !st)
    return base::Errorf("no guest image at {}: build it with scripts/build-embedded-image.sh ({})", *path,
                        st.error().Message());
  return "file://" + *path;
#elif defined(__x86_64__)
  return defaultImageFor("amd64");
#elif defined(__aarch64__)
  return defaultImageFor("arm64");
#else
  return defaultImageFor("unknown");
#endif
}

}  // namespace agent::vm
