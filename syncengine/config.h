// A session's configuration: how changes travel, how each side is watched
// and which modes new files and folders get. The engine supports one mode of
// each kind today; an unknown mode name is refused by Validate.
//
//   auto cfg = syncengine::DefaultConfiguration();
//   cfg.beta.default_file_mode = 0666;
//
// Values; no shared state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/errors.h"

namespace syncengine {

// Changes travel both ways; where both sides changed a path, alpha wins.
inline constexpr const char* kModeTwoWayResolved = "two-way-resolved";
// Each side is polled at its interval.
inline constexpr const char* kWatchPortable = "portable";
// Only the executable bit travels; new entries get the side's default modes.
inline constexpr const char* kPermissionsPortable = "portable";

struct EndpointConfiguration {
  // Zero means the default of 1 second.
  std::chrono::milliseconds poll_interval{0};
  // Zero means the default: 0644 for files, 0755 for folders.
  mode_t default_file_mode = 0;
  mode_t default_directory_mode = 0;
};

struct Configuration {
  // Empty means the default of each (the only modes there are).
  std::string synchronization_mode;
  std::string watch_mode;
  std::string permissions_mode;
  EndpointConfiguration alpha;
  EndpointConfiguration beta;
};

inline constexpr std::chrono::milliseconds kDefaultPollInterval{1000};
inline constexpr mode_t kDefaultFileMode = 0644;
inline constexpr mode_t kDefaultDirectoryMode = 0755;

// Fails with a message naming the unknown mode or a mode with bits beyond
// 0777.
[[nodiscard]] base::Error Validate(const Configuration& c);

// The endpoint configuration with every zero replaced by its default.
EndpointConfiguration Effective(const EndpointConfiguration& e);

}  // namespace syncengine
