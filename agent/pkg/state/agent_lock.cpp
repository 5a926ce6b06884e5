/*
 * Builds the run lock from the application's cache folder and decides, from the way a lock attempt
 * fails, whether the agent may start. The factories go from cache folder to absolute path to
 * Lockfile, and a step that fails there leaves an AgentLock with a null lock_, which acquires
 * without locking anything. An acquire creates the folder, drops a lock file older than the last
 * boot, then asks lock_ and sorts its error into run, retry or refuse.
 */
#include "agent/pkg/state/agent_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"
#include "agent/pkg/version/version.h"

namespace agent::state {

namespace {

constexpr base::Duration kRetryWait = std::chrono::milliseconds(100);

// A relative path is taken from the working folder.
base::Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[4096];
  // A working folder whose path does not fit in buf makes getcwd fail with ERANGE, which comes
  // back as a path error.
  if (!::getcwd(buf, sizeof buf)) return MakePathError("getwd", "", errno);
  return Join(buf, path);
}

}  // namespace

base::Result<int64_t> BootTime() {
  auto stat = ReadFile("/proc/stat");
  if (!stat) return stat.error();
  std::string_view text = *stat;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For "btime 1700000000" the six-character prefix is cut off and stoll parses 1700000000.
    if (line.substr(0, 6) == "btime ") {
      // stoll throws when there are no digits or the number overflows; the catch turns both into
      // an error result.
      try {
        return static_cast<int64_t>(std::stoll(std::string(line.substr(6))));
      } catch (...) {
        return base::New("malformed btime line in /proc/stat");
      }
    }
    // On a last line without a newline, end is text.size(), so pos passes the size and the loop
    // ends.
    pos = end + 1;
  }
  return base::New("no btime line in /proc/stat");
}

AgentLock::AgentLock(std::string lockpath, std::shared_ptr<PidLock> lock, SleepFunc sleep)
    : lockpath_(std::move(lockpath)), lock_(std::move(lock)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](base::Duration d) { std::this_thread::sleep_for(d); };
}

AgentLock NewLockFrom(const std::function<base::Result<std::string>()>& user_cache_dir) {
  auto cache = user_cache_dir();
  if (!cache) {
    logs::Logger().Debug("Failed to get user cache dir to load state cache", "reason", cache.error());
    return AgentLock("", nullptr);
  }
  std::string folder = Join(Join(*cache, "Fenwright"), version::kAppID);
  auto abs = Absolute(folder);
  if (!abs) {
    logs::Logger().Warn("Failed to resolve the absolute path for the lock", "reason", abs.error(), "lockpath", folder);
  }
  // A failed Absolute gives an empty folder, so the path is the bare file name, which
  // Lockfile::New refuses as not absolute; the result is a lock without a file.
  return NewLockAtLocation(abs.value_or(""), kLockFileName);
}

AgentLock NewLock() { return NewLockFrom(defaults::UserCacheDir); }

AgentLock NewLockAtLocation(const std::string& folder, const std::string& name) {
  std::string lockpath = Join(folder, name);
  auto lock = Lockfile::New(lockpath);
  if (!lock) {
    logs::Logger().Warn("Cannot create the lock", "reason", lock.error(), "lockpath", lockpath);
    // A lock that the facility cannot take: run without one.
    return AgentLock(lockpath, nullptr);
  }
  return AgentLock(lockpath, std::make_shared<Lockfile>(std::move(*lock)));
}

// retries counts the attempts still allowed after this one: starting from 2, attempts run with 2,
// 1 and 0, and the call with -1 refuses.
bool AgentLock::tryToAcquire(int retries) {
  auto log = logs::Logger();
  if (retries < 0) {
    log.Error("Cannot acquire lock");
    return false;
  }
  if (!lock_) return true;

  std::string dir = DirName(lockpath_);
  // This must come before TryLock, which needs the folder in order to create the lock file.
  if (auto err = MkdirAll(dir, 0700)) {
    log.Debug("Failed to create parent directory for cache, ignoring", "reason", err, "location", dir);
    return true;
  }

  // A lock file older than the last boot is left from before it, whatever
  // process id it holds.
  struct stat st {};
  if (::stat(lockpath_.c_str(), &st) == 0) {
    auto boot = BootTime();
    if (!boot) {
      log.Debug("Cannot get OS boot time", "err", boot.error());
    } else if (static_cast<int64_t>(st.st_mtim.tv_sec) < *boot) {
      if (auto err = Remove(lockpath_)) log.Debug("Cannot remove stale lock", "err", err);
    }
  } else if (errno != ENOENT) {
    log.Debug("Cannot get details of lock file", "err", MakePathError("stat", lockpath_, errno));
  }

  base::Error err = lock_->TryLock();
  if (!err) {
    log.Debug("Exclusive run lock acquired successfully", "lockfile", lockpath_);
    return true;
  }
  // Tested before ErrNotExist, so a PathError lets the agent run at once, even one that carries
  // ENOENT, instead of being retried.
  if (base::As<PathError>(err)) {
    log.Warn("Cannot obtain run lock file, ignoring", "reason", err);
    return true;
  }
  if (base::Is(err, ErrNotExist())) {
    log.Warn("Cannot obtain run lock file, retrying...", "err", err, "retries_left", retries - 1);
    sleep_(kRetryWait);
    return tryToAcquire(retries - 1);
  }
  // Whatever is left refuses the start: a busy lock, but also a failure such as a LinkError.
  log.Warn("Cannot run another instance", "reason", err, "lockfile", lockpath_);
  return false;
}

void AgentLock::Release() {
  if (lock_) lock_->Unlock().Ignore();
}

}  // namespace agent::state
