#include "agent/pkg/state/lockfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/pkg/state/files.h"
#include "base/crypto.h"
#include "base/fs.h"

namespace agent::state {

const base::Error& ErrBusy() {
  static const base::Error& e = *new base::Error(base::Sentinel("Locked by other process"));
  return e;
}
const base::Error& ErrNotExist() {
  static const base::Error& e = *new base::Error(base::Sentinel("Lockfile created, but doesn't exist"));
  return e;
}
const base::Error& ErrNeedAbsPath() {
  static const base::Error& e = *new base::Error(base::Sentinel("Lockfiles must be given as absolute path names"));
  return e;
}
const base::Error& ErrInvalidPid() {
  static const base::Error& e = *new base::Error(base::Sentinel("Lockfile contains invalid pid for system"));
  return e;
}
const base::Error& ErrDeadOwner() {
  static const base::Error& e = *new base::Error(base::Sentinel("Lockfile contains pid of process not existent on this system anymore"));
  return e;
}
const base::Error& ErrRogueDeletion() {
  static const base::Error& e = *new base::Error(base::Sentinel("Lockfile owned by me has been removed unexpectedly"));
  return e;
}

std::string LinkError::Text() const {
  return "link " + old_path + " " + new_path + ": " + base::fs::ErrnoText(code);
}

bool ProcessRuns(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

base::Result<Lockfile> Lockfile::New(std::string path) {
  if (path.empty() || path.front() != '/') return ErrNeedAbsPath();
  return Lockfile(std::move(path));
}

namespace {

// The pid of a lock file's content: an optional blank run, a decimal
// number, then the end or a line end.
base::Result<pid_t> ScanPidLine(std::string_view content) {
  size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  long long pid = 0;
  const char* begin = content.data() + i;
  const char* end = content.data() + content.size();
  if (begin < end && *begin == '+') ++begin;
  auto r = std::from_chars(begin, end, pid);
  if (r.ec != std::errc() || r.ptr == begin) return ErrInvalidPid();
  std::string_view rest(r.ptr, static_cast<size_t>(end - r.ptr));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != '\n') return ErrInvalidPid();
  if (pid <= 0 || pid > 0x7fffffff) return ErrInvalidPid();
  return static_cast<pid_t>(pid);
}

// A new file beside name holding the pid; removed by the caller.
base::Result<std::string> MakePidFile(const std::string& name, pid_t pid) {
  std::string dir = DirName(name);
  std::string prefix = Join(dir, BaseName(name) + ".");
  std::string content = std::to_string(pid) + "\n";
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string tmp = prefix + base::NewUUIDv4().substr(0, 8);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return MakePathError("open", tmp, errno);
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return MakePathError("write", tmp, code);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) {
      int code = errno;
      ::unlink(tmp.c_str());
      return MakePathError("close", tmp, code);
    }
    return tmp;
  }
  return MakePathError("open", prefix + "*", EEXIST);
}

}  // namespace

base::Result<pid_t> Lockfile::GetOwner() const {
  auto content = ReadFile(path_);
  if (!content) return content.error();
  auto pid = ScanPidLine(*content);
  if (!pid) return pid.error();
  if (!ProcessRuns(*pid)) return ErrDeadOwner();
  return *pid;
}

base::Error Lockfile::TryLock() {
  const pid_t self = ::getpid();
  // Each round either takes the lock, fails, or removes a stale lock file
  // and tries again; a bound keeps two processes that keep removing each
  // other's files from spinning for ever.
  for (int round = 0; round < 100; ++round) {
    auto tmp = MakePidFile(path_, self);
    if (!tmp) return tmp.error();
    struct Cleanup {
      std::string path;
      ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{*tmp};

    // An existing lock path is expected: whoever made it first wins, and the
    // owner check below decides.
    if (::link(tmp->c_str(), path_.c_str()) != 0 && errno != EEXIST) {
      return base::Make<LinkError>(*tmp, path_, errno);
    }
    struct stat tmp_st {};
    if (::lstat(tmp->c_str(), &tmp_st) != 0) return MakePathError("lstat", *tmp, errno);
    struct stat lock_st {};
    if (::lstat(path_.c_str(), &lock_st) != 0) {
      if (errno == ENOENT) return ErrNotExist();
      return MakePathError("lstat", path_, errno);
    }
    if (tmp_st.st_dev == lock_st.st_dev && tmp_st.st_ino == lock_st.st_ino) return base::Error();

    if (before_owner_read_) before_owner_read_();
    auto owner = GetOwner();
    if (owner) {
      if (*owner != self) return ErrBusy();
    } else if (IsNotExist(owner.error())) {
      // Removed since the link by another process clearing a stale lock:
      // take it again. Returning the read failure would let the caller
      // run without a lock while that process takes it.
      continue;
    } else if (!base::Is(owner.error(), ErrDeadOwner()) && !base::Is(owner.error(), ErrInvalidPid())) {
      return owner.error();
    }
    // Ours from before, dead or invalid: clear it and take it again.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return MakePathError("remove", path_, errno);
  }
  return ErrBusy();
}

base::Error Lockfile::Unlock() {
  auto owner = GetOwner();
  if (!owner) {
    if (base::Is(owner.error(), ErrInvalidPid()) || base::Is(owner.error(), ErrDeadOwner()) ||
        IsNotExist(owner.error())) {
      return ErrRogueDeletion();
    }
    return owner.error();
  }
  if (*owner != ::getpid()) return ErrRogueDeletion();
  return Remove(path_);
}

}  // namespace agent::state
