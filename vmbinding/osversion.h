// The OS-version gate of the binding. Every gated operation asks
// macOSAvailable first and returns its error unchanged; every refusal wraps
// ErrUnsupportedVersion, so callers recognise it with base::Is.
//
//   if (auto err = vz::macOSAvailable({12, 3})) return err;
//
// The running version and the build maximum are read once per process
// through replaceable readers. On Linux the running "product version" is the
// feature level of the QEMU back end, which offers every gated facility.
// The readers may be replaced by tests (SetOSProductVersionReader,
// SetBuildMaxReader); replacing one forgets the value read before.
// macOSAvailable may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors.h"
#include "base/result.h"

namespace vz {

// A feature version: major.minor, compared as dotted numbers.
struct OSVersion {
  int major = 0;
  int minor = 0;
  friend auto operator<=>(const OSVersion&, const OSVersion&) = default;
  std::string String() const;  // "12.3", "11.0"
};

// "unsupported macOS version".
const base::Error& ErrUnsupportedVersion();

// Success when the feature may be used.
[[nodiscard]] base::Error macOSAvailable(OSVersion feature);
// The build-target half of the gate.
[[nodiscard]] base::Error macOSBuildTargetAvailable(OSVersion feature);

// Reduces a product version ("14.6.1", "15") to major.minor; fails on text
// that is not a dotted version.
[[nodiscard]] base::Result<OSVersion> ParseProductVersion(const std::string& text);

// The product version this host reports to the binding ("15.5" on Linux).
using ProductVersionReader = std::function<base::Result<std::string>()>;
// The newest version the framework side was built for, major*10000 +
// minor*100 + patch.
using BuildMaxReader = std::function<int64_t()>;
void SetOSProductVersionReader(ProductVersionReader reader);
void SetBuildMaxReader(BuildMaxReader reader);

// The build maximum of this build: 150500.
int64_t mac_os_x_version_max_allowed();

// Host facts the framework reads to bound a configuration; replaceable for
// tests. Defaults: the logical processors and the physical memory Linux
// reports.
struct HostFacts {
  std::function<uint32_t()> LogicalCPUs;
  std::function<uint64_t()> MemoryBytes;
};
HostFacts CurrentHostFacts();
void SetHostFacts(HostFacts facts);

}  // namespace vz
