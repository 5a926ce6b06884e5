// Raising the soft limit on open files before the agent serves: every
// proxied connection and synced file holds descriptors.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logs.h"

namespace agent::config {

// The limit's reader and setter are passed in so that the decision can run without touching the
// process. Neither failure reaches the caller: the agent goes on with the limit it has.
void AdjustUlimitsWith(const std::function<base::Result<OpenFilesLimit>()>& get,
                       const std::function<base::Error(const OpenFilesLimit&)>& set) {
  auto log = logs::Logger();
  auto limit = get();
  if (!limit) {
    log.Debug("Failed to get system ulimits", "reason", limit.error());
    return;
  }
  // The target is one below the hard limit: 256 of 10240 becomes 10239, while 10239 or 10240 stays
  // as it is. The test for a hard limit above 0 comes first, since 0 - 1 would wrap round to a
  // huge unsigned value.
  if (limit->hard > 0 && limit->soft < limit->hard - 1) {
    OpenFilesLimit next{limit->hard - 1, limit->hard};
    log.Debug("Default ulimits, updating own limits", "current", limit->soft, "max", limit->hard, "new_current",
              next.soft, "new_max", next.hard);
    if (auto err = set(next)) log.Info("Failed to increase ulimits, ignoring...", "reason", err);
    return;
  }
  log.Debug("Default ulimit", "ulimit", limit->soft);
}

void AdjustUlimits() {
  AdjustUlimitsWith(
      []() -> base::Result<OpenFilesLimit> {
        struct rlimit r {};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return base::Errorf("getrlimit: {}", std::strerror(errno));
        return OpenFilesLimit{static_cast<uint64_t>(r.rlim_cur), static_cast<uint64_t>(r.rlim_max)};
      },
      [](const OpenFilesLimit& l) -> base::Error {
        struct rlimit r {};
        // The hard limit is passed back as it was read, because setrlimit sets both at once.
        r.rlim_cur = static_cast<rlim_t>(l.soft);
        r.rlim_max = static_cast<rlim_t>(l.hard);
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return base::Errorf("setrlimit: {}", std::strerror(errno));
        return base::Error();
      });
}

}  // namespace agent::config
