/*
 * Appends log bytes to one file and moves that file aside when the next write would not fit. Write
 * opens the file lazily through OpenLocked, or calls RotateLocked when the open file is full; a
 * rotation closes, renames, opens a new file and then prunes old ones. The methods ending in
 * Locked expect mu_ to be held by the caller. An fd_ of -1 means closed, and the next Write then
 * opens the file again.
 */
#include "agent/pkg/logs/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/pkg/logs/timestamp.h"

namespace agent::logs {

namespace fs = std::filesystem;

namespace {

// Reads errno, so call it right after the failed system call, before anything else can change it.
base::Error SysError(const std::string& what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Works up to the nearest existing folder, then creates downwards. EEXIST is accepted because
// another process may create the same folder between the check and mkdir.
base::Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return base::Error();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::Error();
  if (auto err = MakeDirs(dir.parent_path())) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir.string());
  return base::Error();
}

}  // namespace

// For "/var/log/app.log" this gives dir_ "/var/log", prefix_ "app-" and ext_ ".log"; BackupName
// and PruneLocked both build on these parts.
RotatingFile::RotatingFile(RotatingFileOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::RealClock();
  fs::path p(opts_.path);
  dir_ = p.parent_path().string();
  ext_ = p.extension().string();
  prefix_ = p.stem().string() + "-";
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(base::Time t) const {
  std::string name = prefix_ + FormatBackupStamp(t) + ext_;
  return dir_.empty() ? name : (fs::path(dir_) / name).string();
}

// Sets fd_ and size_ only after a successful open, so a failure leaves the file closed. O_TRUNC
// empties whatever is at the path, which is why RotateLocked renames first.
base::Error RotatingFile::OpenNewLocked() {
  if (auto err = MakeDirs(fs::path(dir_))) return err;
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", opts_.path);
  fd_ = fd;
  size_ = 0;
  return base::Error();
}

base::Error RotatingFile::OpenLocked(size_t next_write) {
  struct stat st{};
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", opts_.path);
    return OpenNewLocked();
  }
  // An empty file is not rotated, however large the write. With the default limit of 5242880, an
  // 8-byte file and a write of 5242880 bytes do rotate.
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(next_write) > opts_.max_size) {
    return RotateLocked();
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNewLocked();  // unreadable old file: start afresh
  fd_ = fd;
  size_ = st.st_size;
  return base::Error();
}

base::Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the rename, so if a later step fails the next Write goes through OpenLocked
    // instead of using a closed descriptor.
    fd_ = -1;
  }
  struct stat st{};
  // Looks at the path, not the descriptor: if the file has been removed there is nothing to move,
  // and only a new one is opened.
  if (::stat(opts_.path.c_str(), &st) == 0) {
    // Two rotations in one millisecond must not overwrite each other's file.
    base::Time t = opts_.clock->Now();
    std::string backup = BackupName(t);
    while (::access(backup.c_str(), F_OK) == 0) {
      // One millisecond is the smallest step that changes the name: if .123 is taken, .124 is
      // tried next.
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) return SysError("rename", opts_.path);
  }
  if (auto err = OpenNewLocked()) return err;
  PruneLocked();
  return base::Error();
}

void RotatingFile::PruneLocked() {
  if (opts_.max_backups <= 0 && opts_.max_age <= base::Duration::zero()) return;
  struct Backup {
    base::Time stamp;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  fs::path dir = dir_.empty() ? fs::path(".") : fs::path(dir_);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // Guarantees a non-empty stamp and keeps the length passed to substr below from wrapping
    // around. With "app-" and ".log" a name needs at least 9 characters.
    if (name.size() <= prefix_.size() + ext_.size()) continue;
    if (name.compare(0, prefix_.size(), prefix_) != 0) continue;
    if (name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0) continue;
    auto stamp = ParseBackupStamp(
        std::string_view(name).substr(prefix_.size(), name.size() - prefix_.size() - ext_.size()));
    if (!stamp) continue;
    backups.push_back({*stamp, entry.path()});
  }
  // Newest first, so the index of a backup is the number of backups sorted ahead of it; with a
  // limit of 20, index 20 and beyond are deleted.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  base::Time cutoff = opts_.clock->Now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool too_old = opts_.max_age > base::Duration::zero() && backups[i].stamp < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

base::Result<size_t> RotatingFile::Write(const char* p, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) {
    if (auto err = OpenLocked(n)) return err;
  } else if (size_ > 0 && size_ + static_cast<int64_t>(n) > opts_.max_size) {
    if (auto err = RotateLocked()) return err;
  }
  size_t done = 0;
  while (done < n) {
    // write may take only part of the bytes, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", opts_.path);
    }
    done += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(n);
  return n;
}

base::Error RotatingFile::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return base::Error();
  int rc = ::close(fd_);
  // Given up even when close reports an error, so the same descriptor is not closed twice.
  fd_ = -1;
  if (rc != 0) return SysError("close", opts_.path);
  return base::Error();
}

base::Error RotatingFile::Rotate() {
  std::lock_guard<std::mutex> lk(mu_);
  return RotateLocked();
}

}  // namespace agent::logs
