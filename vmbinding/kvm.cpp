#include "vmbinding/kvm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vz::fw {

namespace {

using Clock = std::chrono::steady_clock;

// 2^17 turns of a two-instruction loop: tens of microseconds on hardware
// virtualisation, far over the limit where every guest instruction exits.
constexpr uint32_t kTurns = 1u << 17;
constexpr auto kRunLimit = std::chrono::milliseconds(20);
// A KVM_RUN that never returns leaves the probe's thread behind, not the caller.
constexpr auto kProbeLimit = std::chrono::seconds(3);

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

KVMVerdict Probe() {
  Fd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (kvm.get() < 0) return {false, fmt::format("cannot open /dev/kvm: {}", std::strerror(errno))};
  if (::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) != KVM_API_VERSION) return {false, "unexpected KVM API version"};
  Fd vm(::ioctl(kvm.get(), KVM_CREATE_VM, 0));
  if (vm.get() < 0) return {false, fmt::format("cannot create a KVM machine: {}", std::strerror(errno))};

  constexpr size_t kMem = 0x2000;
  void* mem = ::mmap(nullptr, kMem, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {false, "cannot map the probe's memory"};
  std::unique_ptr<void, void (*)(void*)> unmap(mem, [](void* p) { ::munmap(p, kMem); });
  // Real mode at 0x1000:  mov ecx, kTurns;  l: dec ecx;  jnz l;  hlt
  unsigned char code[] = {0x66, 0xb9, 0, 0, 0, 0, 0x66, 0x49, 0x75, 0xfc, 0xf4};
  std::memcpy(code + 2, &kTurns, 4);
  std::memcpy(static_cast<char*>(mem) + 0x1000, code, sizeof code);
  kvm_userspace_memory_region region{};
  region.memory_size = kMem;
  region.userspace_addr = reinterpret_cast<uint64_t>(mem);
  if (::ioctl(vm.get(), KVM_SET_USER_MEMORY_REGION, &region) < 0) return {false, "cannot give the probe memory"};

  Fd cpu(::ioctl(vm.get(), KVM_CREATE_VCPU, 0));
  if (cpu.get() < 0) return {false, fmt::format("cannot create a KVM processor: {}", std::strerror(errno))};
  int run_size = ::ioctl(kvm.get(), KVM_GET_VCPU_MMAP_SIZE, 0);
  if (run_size <= 0) return {false, "no KVM run area"};
  void* run_area = ::mmap(nullptr, static_cast<size_t>(run_size), PROT_READ | PROT_WRITE, MAP_SHARED, cpu.get(), 0);
  if (run_area == MAP_FAILED) return {false, "cannot map the KVM run area"};
  std::unique_ptr<void, std::function<void(void*)>> unmap_run(
      run_area, [run_size](void* p) { ::munmap(p, static_cast<size_t>(run_size)); });
  auto* run = static_cast<kvm_run*>(run_area);

  kvm_sregs sregs{};
  if (::ioctl(cpu.get(), KVM_GET_SREGS, &sregs) < 0) return {false, "cannot read the processor's segments"};
  sregs.cs.base = 0;
  sregs.cs.selector = 0;
  if (::ioctl(cpu.get(), KVM_SET_SREGS, &sregs) < 0) return {false, "cannot set the processor's segments"};
  kvm_regs regs{};
  regs.rip = 0x1000;
  regs.rflags = 2;
  if (::ioctl(cpu.get(), KVM_SET_REGS, &regs) < 0) return {false, "cannot set the processor's registers"};

  auto start = Clock::now();
  int rc;
  do {
    rc = ::ioctl(cpu.get(), KVM_RUN, 0);
  } while (rc < 0 && errno == EINTR);
  auto took = Clock::now() - start;
  if (rc < 0) return {false, fmt::format("KVM cannot run a guest: {}", std::strerror(errno))};
  if (run->exit_reason != KVM_EXIT_HLT) return {false, fmt::format("KVM probe ended with exit {}", run->exit_reason)};
  if (took > kRunLimit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    return {false, fmt::format("KVM runs guests too slowly here ({} ms for a loop of {} turns)", ms, kTurns)};
  }
  return {true, ""};
}

// The probe on its own thread, waited for at most kProbeLimit.
KVMVerdict ProbeBounded() {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    KVMVerdict verdict;
  };
  auto s = std::make_shared<Shared>();
  try {
    std::thread([s] {
      KVMVerdict v = Probe();
      std::lock_guard lk(s->mu);
      s->verdict = std::move(v);
      s->done = true;
      s->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {false, "cannot start the KVM probe"};
  }
  std::unique_lock lk(s->mu);
  if (!s->cv.wait_for(lk, kProbeLimit, [&] { return s->done; })) return {false, "KVM probe did not finish"};
  return s->verdict;
}

}  // namespace

const KVMVerdict& ProbeKVM() {
  static const KVMVerdict verdict = ProbeBounded();
  return verdict;
}

}  // namespace vz::fw
