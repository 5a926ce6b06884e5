// A PID lock file: a file holding its owner's process id (decimal and a line
// feed), taken atomically between processes by hard-linking a complete
// temporary file onto the lock path. A lock whose owner no longer runs, or
// whose content is no positive process id, is taken over.
//
//   auto lock = state::Lockfile::New("/abs/agent.lock");
//   if (!lock) ...                            // not an absolute path
//   if (auto err = lock->TryLock()) ...       // ErrBusy(): another owner runs
//   (void)lock->Unlock();
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/errors.h"
#include "base/result.h"

namespace agent::state {

// "Locked by other process".
const base::Error& ErrBusy();
// "Lockfile created, but doesn't exist": someone removed the lock while it
// was being taken; trying again may succeed.
const base::Error& ErrNotExist();
// "Lockfiles must be given as absolute path names".
const base::Error& ErrNeedAbsPath();
// "Lockfile contains invalid pid for system".
const base::Error& ErrInvalidPid();
// "Lockfile contains pid of process not existent on this system anymore".
const base::Error& ErrDeadOwner();
// "Lockfile owned by me has been removed unexpectedly".
const base::Error& ErrRogueDeletion();

// A failed hard link: "link <old> <new>: <errno text>". Not a PathError.
class LinkError : public base::ErrorNode {
 public:
  LinkError(std::string old_path, std::string new_path, int code)
      : old_path(std::move(old_path)), new_path(std::move(new_path)), code(code) {}
  std::string Text() const override;

  std::string old_path;
  std::string new_path;
  int code;
};

// What the run lock needs of a lock file (tests give their own).
class PidLock {
 public:
  virtual ~PidLock() = default;
  [[nodiscard]] virtual base::Error TryLock() = 0;
  [[nodiscard]] virtual base::Error Unlock() = 0;
};

// One Lockfile belongs to one task; other processes are what it guards against.
class Lockfile final : public PidLock {
 public:
  // Fails with ErrNeedAbsPath() unless path is absolute.
  [[nodiscard]] static base::Result<Lockfile> New(std::string path);

  // Takes the lock. Fails with ErrBusy() when another running process owns
  // it, ErrNotExist() (temporary), a LinkError, or a PathError for files
  // that cannot be created, examined or read.
  base::Error TryLock() override;
  // Removes the lock file when this process owns it; ErrRogueDeletion()
  // when it is gone or owned by another.
  base::Error Unlock() override;
  // The running owner's process id: ErrInvalidPid(), ErrDeadOwner(), or a
  // PathError when the file cannot be read.
  [[nodiscard]] base::Result<pid_t> GetOwner() const;

  const std::string& path() const { return path_; }

  // For tests: runs in TryLock between linking onto an existing lock file
  // and reading its owner, where another process may remove the file.
  void SetBeforeOwnerReadForTest(std::function<void()> fn) { before_owner_read_ = std::move(fn); }

 private:
  explicit Lockfile(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::function<void()> before_owner_read_;
};

// Whether a process with the id runs (one of another user counts).
bool ProcessRuns(pid_t pid);

}  // namespace agent::state
