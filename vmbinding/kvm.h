// Whether QEMU should run guests on KVM. /dev/kvm opening is not enough: on
// some nested hosts it opens and runs guests, but at a small fraction of
// the speed of QEMU's own translator, and a Linux guest then takes many
// minutes to boot. So a tiny guest loop is timed once per process.
#pragma once

#include <string>

namespace vz::fw {

struct KVMVerdict {
  bool usable = false;
  std::string reason;  // why not, for the log
};

// The first call probes (within a bounded time); later calls return its verdict.
const KVMVerdict& ProbeKVM();

}  // namespace vz::fw
