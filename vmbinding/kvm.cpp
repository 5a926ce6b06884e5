/*
 * Decides whether KVM is worth using by building a throwaway virtual machine with one processor,
 * running a short counting loop in it and timing the run. Probe does the work step by step and
 * turns the first failure into a verdict with a reason. ProbeBounded runs it on a separate task so
 * that a stuck kernel call cannot hold the caller, and ProbeKVM keeps the one result for the life
 * of the process, a refusal included.
 */
#include "vmbinding/kvm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/cleanup.h"
#include "base/context.h"
#include "base/task.h"

namespace vz::fw {

namespace {

using Clock = std::chrono::steady_clock;

// 2^17 turns of a two-instruction loop: tens of microseconds on hardware
// virtualisation, far over the limit where every guest instruction exits.
constexpr uint32_t kTurns = 1u << 17;
// Spread over 131072 turns, 20 ms allows about 153 ns a turn.
constexpr auto kRunLimit = std::chrono::milliseconds(20);
// A KVM_RUN that never returns leaves the probe's task behind, not the caller.
constexpr auto kProbeLimit = std::chrono::seconds(3);

KVMVerdict Probe() {
  const int kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) return {false, fmt::format("cannot open /dev/kvm: {}", std::strerror(errno))};
  // Each cleanup is declared right after its resource is obtained, so an early return frees just
  // what exists so far, newest first: the run area goes before the processor, and the guest memory
  // before the machine.
  base::Cleanup close_kvm([kvm] { ::close(kvm); });
  if (::ioctl(kvm, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) return {false, "unexpected KVM API version"};
  const int vm = ::ioctl(kvm, KVM_CREATE_VM, 0);
  if (vm < 0) return {false, fmt::format("cannot create a KVM machine: {}", std::strerror(errno))};
  base::Cleanup close_vm([vm] { ::close(vm); });

  constexpr size_t kMem = 0x2000;
  void* mem = ::mmap(nullptr, kMem, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {false, "cannot map the probe's memory"};
  base::Cleanup unmap([mem] { ::munmap(mem, kMem); });
  // Real mode at 0x1000:  mov ecx, kTurns;  l: dec ecx;  jnz l;  hlt
  unsigned char code[] = {0x66, 0xb9, 0, 0, 0, 0, 0x66, 0x49, 0x75, 0xfc, 0xf4};
  // Puts the turn count into the zero bytes of the first instruction, so the guest loop and the
  // number in the failure message come from the same constant.
  std::memcpy(code + 2, &kTurns, 4);
  std::memcpy(static_cast<char*>(mem) + 0x1000, code, sizeof code);
  // The zeroed fields leave slot 0 and guest address 0, so offset 0x1000 in the mapping is guest
  // address 0x1000, where rip will point.
  kvm_userspace_memory_region region{};
  region.memory_size = kMem;
  region.userspace_addr = reinterpret_cast<uint64_t>(mem);
  if (::ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0) return {false, "cannot give the probe memory"};

  const int cpu = ::ioctl(vm, KVM_CREATE_VCPU, 0);
  if (cpu < 0) return {false, fmt::format("cannot create a KVM processor: {}", std::strerror(errno))};
  base::Cleanup close_cpu([cpu] { ::close(cpu); });
  const int run_size = ::ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (run_size <= 0) return {false, "no KVM run area"};
  void* run_area = ::mmap(nullptr, static_cast<size_t>(run_size), PROT_READ | PROT_WRITE, MAP_SHARED, cpu, 0);
  if (run_area == MAP_FAILED) return {false, "cannot map the KVM run area"};
  base::Cleanup unmap_run([run_area, run_size] { ::munmap(run_area, static_cast<size_t>(run_size)); });
  auto* run = static_cast<kvm_run*>(run_area);

  kvm_sregs sregs{};
  if (::ioctl(cpu, KVM_GET_SREGS, &sregs) < 0) return {false, "cannot read the processor's segments"};
  // A fresh x86 processor starts with a code segment based near the top of the 32-bit address
  // space. With base 0, rip 0x1000 addresses the copied code directly.
  sregs.cs.base = 0;
  sregs.cs.selector = 0;
  if (::ioctl(cpu, KVM_SET_SREGS, &sregs) < 0) return {false, "cannot set the processor's segments"};
  kvm_regs regs{};
  regs.rip = 0x1000;
  // Bit 1 of the flags register is reserved and must be set; interrupts stay off.
  regs.rflags = 2;
  if (::ioctl(cpu, KVM_SET_REGS, &regs) < 0) return {false, "cannot set the processor's registers"};

  auto start = Clock::now();
  int rc;
  // A signal can interrupt KVM_RUN before the guest halts; calling again resumes it. Time spent on
  // such retries counts towards the limit.
  do {
    rc = ::ioctl(cpu, KVM_RUN, 0);
  } while (rc < 0 && errno == EINTR);
  auto took = Clock::now() - start;
  if (rc < 0) return {false, fmt::format("KVM cannot run a guest: {}", std::strerror(errno))};
  // Only the final hlt proves that the loop ran to its end, so any other exit makes the timing
  // meaningless.
  if (run->exit_reason != KVM_EXIT_HLT) return {false, fmt::format("KVM probe ended with exit {}", run->exit_reason)};
  // Exactly 20 ms still passes. The message drops fractions, so a run of 20.4 ms is refused and
  // reported as 20 ms.
  if (took > kRunLimit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    return {false, fmt::format("KVM runs guests too slowly here ({} ms for a loop of {} turns)", ms, kTurns)};
  }
  return {true, ""};
}

// The probe on a task of its own, waited for at most kProbeLimit.
KVMVerdict ProbeBounded() {
  // Room for one value lets a probe that finishes after the time limit send its verdict without a
  // receiver.
  auto done = base::MakeChan<KVMVerdict>(1);
  auto task = base::TryGo([done] { done.Send(Probe()).Ignore(); }, "kvm-probe");
  if (!task) return {false, "cannot start the KVM probe"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kProbeLimit);
  // This verdict stands if the timeout wins the select or the channel yields no value.
  KVMVerdict verdict{false, "KVM probe did not finish"};
  base::Select(base::OnRecv(done,
                            [&](std::optional<KVMVerdict> v) {
                              if (v) verdict = std::move(*v);
                            }),
               base::OnDone(ctx));
  cancel();
  return verdict;
}

}  // namespace

const KVMVerdict& ProbeKVM() {
  // Initialisation of a local static is thread-safe: callers arriving during the first probe wait
  // for it instead of starting another.
  static const KVMVerdict verdict = ProbeBounded();
  return verdict;
}

}  // namespace vz::fw
