/*
 * Gates features by macOS version in two stages: macOSAvailable compares the feature with the
 * running version, then hands over to macOSBuildTargetAvailable, which compares it with the
 * build's maximum. Both values come from replaceable readers, are fetched on first use and stay
 * cached until their reader is replaced. One mutex guards the readers, the caches and the host
 * facts. Readers are called with that mutex held, so a reader must not call back into these
 * functions.
 */
#include "vmbinding/osversion.h"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace vz {

namespace {

// The QEMU back end offers every facility the binding gates, up to the
// newest release this build knows; that level stands in for the product
// version a Linux host lacks.
constexpr const char* kLinuxFeatureLevel = "15.5";
// Same scale as BuildTarget, where 12.3 is 120300; 15.5 therefore gives 150500.
constexpr int64_t kBuildMax = 150500;

struct GateState {
  std::mutex mu;  // guards everything below
  ProductVersionReader version_reader = [] { return base::Result<std::string>(std::string(kLinuxFeatureLevel)); };
  BuildMaxReader build_max_reader = [] { return mac_os_x_version_max_allowed(); };
  // Holds a failure as well as a version, so a failed read is not retried until a new reader is
  // set.
  std::optional<base::Result<OSVersion>> running;
  std::optional<int64_t> build_max;
  HostFacts facts{
      .LogicalCPUs = [] { return static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)); },
      .MemoryBytes = [] { return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); },
  };
};

GateState& Gate() {
  // Never destroyed, so code still running at exit finds a usable mutex.
  static GateState* s = new GateState;
  return *s;
}

// A version not listed gives 0, which any positive build maximum meets; for it the running version
// alone decides.
int64_t BuildTarget(OSVersion v) {
  if (v == OSVersion{11, 0}) return 110000;
  if (v == OSVersion{12, 0}) return 120000;
  if (v == OSVersion{12, 3}) return 120300;
  if (v == OSVersion{13, 0}) return 130000;
  return 0;
}

bool ParseNumber(std::string_view s, int* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed: "12a" stops at the letter and fails, as does a number too
  // large for int.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string OSVersion::String() const { return fmt::format("{}.{}", major, minor); }

const base::Error& ErrUnsupportedVersion() {
  static const base::Error& e = *new base::Error(base::Sentinel("unsupported macOS version"));
  return e;
}

base::Result<OSVersion> ParseProductVersion(const std::string& text) {
  // Semantic-version rules: major[.minor[.patch]], numbers only.
  std::string_view s = text;
  OSVersion v;
  size_t dot = s.find('.');
  if (!ParseNumber(s.substr(0, dot), &v.major)) return base::Errorf("invalid OS product version {}", base::Quote(text));
  if (dot == std::string_view::npos) return v;
  s.remove_prefix(dot + 1);
  dot = s.find('.');
  if (!ParseNumber(s.substr(0, dot), &v.minor)) return base::Errorf("invalid OS product version {}", base::Quote(text));
  if (dot != std::string_view::npos) {
    int patch = 0;
    if (!ParseNumber(s.substr(dot + 1), &patch)) return base::Errorf("invalid OS product version {}", base::Quote(text));
  }
  return v;
}

void SetOSProductVersionReader(ProductVersionReader reader) {
  auto& g = Gate();
  std::lock_guard<std::mutex> lk(g.mu);
  g.version_reader = std::move(reader);
  // Without this reset, a version cached from the previous reader would keep answering.
  g.running.reset();
}

void SetBuildMaxReader(BuildMaxReader reader) {
  auto& g = Gate();
  std::lock_guard<std::mutex> lk(g.mu);
  g.build_max_reader = std::move(reader);
  g.build_max.reset();
}

int64_t mac_os_x_version_max_allowed() { return kBuildMax; }

base::Error macOSAvailable(OSVersion feature) {
  base::Result<OSVersion> running = base::Error(ErrUnsupportedVersion());
  {
    // This block ends before macOSBuildTargetAvailable is called, since that function locks the
    // same mutex and would otherwise block for ever.
    auto& g = Gate();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.running) {
      auto text = g.version_reader();
      if (!text) g.running = base::Result<OSVersion>(text.error());
      else g.running = ParseProductVersion(*text);
    }
    running = *g.running;
  }
  if (!running) {
    // A version that cannot be read allows nothing.
    return base::WrapWithText(ErrUnsupportedVersion(),
                              fmt::format("{}: {}", ErrUnsupportedVersion().Message(), running.error().Message()));
  }
  // An equal version passes; feature 13.0 on a running 12.3 is refused.
  if (feature > *running) return ErrUnsupportedVersion();
  return macOSBuildTargetAvailable(feature);
}

base::Error macOSBuildTargetAvailable(OSVersion feature) {
  int64_t max;
  {
    auto& g = Gate();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.build_max) g.build_max = g.build_max_reader();
    max = *g.build_max;
  }
  // Tested before the comparison, because 0 would satisfy a feature whose build target is also 0.
  if (max == 0) return base::Wrap(ErrUnsupportedVersion(), "undefined __MAC_OS_X_VERSION_MAX_ALLOWED");
  // With a maximum of 120300, feature 12.3 passes, while 13.0 needs 130000 and is refused.
  if (max >= BuildTarget(feature)) return base::Error();
  return base::WrapWithText(
      ErrUnsupportedVersion(),
      fmt::format("{} for {} (the binary was built with __MAC_OS_X_VERSION_MAX_ALLOWED={}; needs recompilation)",
                  ErrUnsupportedVersion().Message(), feature.String(), max));
}

// Returns a copy, so the caller invokes the functions in it without holding the mutex.
HostFacts CurrentHostFacts() {
  auto& g = Gate();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.facts;
}

// Replaces the whole set; copies handed out earlier keep the old functions.
void SetHostFacts(HostFacts facts) {
  auto& g = Gate();
  std::lock_guard<std::mutex> lk(g.mu);
  g.facts = std::move(facts);
}

}  // namespace vz
