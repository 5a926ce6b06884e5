/*
 * Refuses configurations with other mode names, negative polling intervals or mode bits beyond
 * 0777, and separately replaces zeros with defaults, which is why Validate lets zeros pass.
 */
#include "syncengine/config.h"

namespace syncengine {
namespace {

base::Error CheckMode(const std::string& value, const char* only, const char* what) {
  if (value.empty() || value == only) return base::Error();
  return base::Errorf("unsupported {} mode {}", what, base::Quote(value));
}

base::Error CheckEndpoint(const EndpointConfiguration& e, const char* side) {
  if (e.poll_interval.count() < 0) return base::Errorf("negative polling interval for {}", side);
  // A bit outside the nine permission bits is refused: 04755 & ~0777 leaves 04000, so that mode
  // fails, while 0 passes and later becomes the default.
  if (e.default_file_mode & ~mode_t(0777)) return base::Errorf("invalid default file mode {:o} for {}", e.default_file_mode, side);
  if (e.default_directory_mode & ~mode_t(0777))
    return base::Errorf("invalid default directory mode {:o} for {}", e.default_directory_mode, side);
  return base::Error();
}

}  // namespace

base::Error Validate(const Configuration& c) {
  // The first failure is returned, so a configuration with several wrong values reports just one
  // of them, alpha's before beta's.
  if (auto e = CheckMode(c.synchronization_mode, kModeTwoWayResolved, "synchronization")) return e;
  if (auto e = CheckMode(c.watch_mode, kWatchPortable, "watch")) return e;
  if (auto e = CheckMode(c.permissions_mode, kPermissionsPortable, "permissions")) return e;
  if (auto e = CheckEndpoint(c.alpha, "alpha")) return e;
  return CheckEndpoint(c.beta, "beta");
}

EndpointConfiguration Effective(const EndpointConfiguration& e) {
  EndpointConfiguration out = e;
  if (out.poll_interval.count() == 0) out.poll_interval = kDefaultPollInterval;
  if (out.default_file_mode == 0) out.default_file_mode = kDefaultFileMode;
  if (out.default_directory_mode == 0) out.default_directory_mode = kDefaultDirectoryMode;
  return out;
}

}  // namespace syncengine
