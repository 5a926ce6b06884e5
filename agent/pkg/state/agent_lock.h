// The single-instance run lock "agent.lock" in the application's cache
// folder: the agent runner takes it before starting the agent and releases
// it once the agent has ended. When no lock can be made at all (no cache
// folder, a folder that cannot be created) the agent runs without one.
//
//   auto lock = state::NewLock();
//   if (!lock.TryToAcquire()) return base::New("another instance runs");
//   ... run the agent ...
//   lock.Release();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/state/lockfile.h"
#include "base/clock.h"
#include "base/result.h"

namespace agent::state {

inline constexpr const char* kLockFileName = "agent.lock";

// Not safe for concurrent use: one task (the agent runner) owns it.
class AgentLock {
 public:
  using SleepFunc = std::function<void(base::Duration)>;

  // lock may be null: no lock file (the agent runs without one). sleep is
  // the wait between attempts (default: the calling thread sleeps).
  AgentLock(std::string lockpath, std::shared_ptr<PidLock> lock, SleepFunc sleep = {});

  // True when the agent may run: the lock is taken, or no lock can be had
  // (logged). False when another running instance holds it, or after three
  // attempts 100 ms apart that all failed for a moment.
  bool TryToAcquire() { return tryToAcquire(2); }
  // Gives the lock up when it is this process's; reports nothing.
  void Release();

  const std::string& lockpath() const { return lockpath_; }
  bool has_lock() const { return lock_ != nullptr; }

 private:
  bool tryToAcquire(int retries);

  std::string lockpath_;
  std::shared_ptr<PidLock> lock_;
  SleepFunc sleep_;
};

// The lock for "agent.lock" in the application's cache folder.
AgentLock NewLock();
// As NewLock, with the cache folder given by user_cache_dir.
AgentLock NewLockFrom(const std::function<base::Result<std::string>()>& user_cache_dir);
// The lock for name in folder; a path that is not absolute gives a lock
// without a lock file (logged).
AgentLock NewLockAtLocation(const std::string& folder, const std::string& name);

// The boot time of the system, in seconds since the epoch.
[[nodiscard]] base::Result<int64_t> BootTime();

}  // namespace agent::state
