/*
 * Turns a folder tree, or a single file, into a snapshot of entries keyed by path relative to the
 * root, the root itself being the empty path. ScanTree opens the root and hands a folder to
 * WalkDir, which recurses; a regular file goes through AddCached first and is opened and hashed by
 * AddFile only on a miss. The old cache is read while a new one is filled beside it, and is
 * replaced only at the end. Trouble with an entry below the root becomes a problem and the walk
 * goes on.
 */
#include "syncengine/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "syncengine/hash.h"
#include "syncengine/url.h"

namespace syncengine {

CacheRecord RecordOf(const struct stat& st) {
  // Seconds and nanoseconds are folded into one number: 2 s and 5 ns give 2000000005.
  return CacheRecord{.device = static_cast<uint64_t>(st.st_dev),
                     .inode = static_cast<uint64_t>(st.st_ino),
                     .size = static_cast<uint64_t>(st.st_size),
                     .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

bool SameRecord(const CacheRecord& a, const CacheRecord& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

class Scanner {
 public:
  Scanner(Cache& old_cache) : old_(old_cache), buf_(1 << 20) {}

  Snapshot snapshot;
  Cache cache;
  std::vector<Problem> problems;
  bool changed = false;

  // Adds the file at path (already stat-ed) from the cache when its record
  // still matches; true when it did. An unchanged file is then not even
  // opened, which keeps the scan of a large settled tree to one stat each.
  bool AddCached(const std::string& path, const struct stat& st) {
    CacheRecord rec = RecordOf(st);
    auto it = old_.find(path);
    // A record with an empty digest counts as a miss, so the file is hashed instead of being
    // listed without a digest.
    if (it == old_.end() || !SameRecord(it->second, rec) || it->second.digest.empty()) return false;
    rec.digest = it->second.digest;
    Add(path, st, std::move(rec));
    return true;
  }

  // Hashes the file open at fd (already stat-ed) and adds it under path.
  void AddFile(int fd, const std::string& path, const struct stat& st) {
    // The record comes from the stat made before the read. One taken afterwards could pair a newer
    // modification time with older content, and the cache would then keep a stale digest.
    CacheRecord rec = RecordOf(st);
    changed = true;
    Hasher h;
    for (;;) {
      ssize_t n = ::read(fd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // A file that fails halfway gets neither an entry nor a cache record, so the next scan
        // reads it again.
        problems.push_back({path, "read: " + base::fs::ErrnoText(errno)});
        return;
      }
      if (n == 0) break;
      h.Update(std::string_view(buf_.data(), static_cast<size_t>(n)));
    }
    rec.digest = h.Final();
    Add(path, st, std::move(rec));
  }

  void AddLink(int dirfd, const char* name, const std::string& path) {
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
    if (n < 0) {
      problems.push_back({path, "readlink: " + base::fs::ErrnoText(errno)});
      return;
    }
    target.resize(static_cast<size_t>(n));
    // Portable links only: relative, and resolving inside the root.
    if (target.empty() || target[0] == '/') {
      problems.push_back({path, "symbolic link with absolute target is not synchronized"});
      return;
    }
    // The target is resolved from the link's own folder: a/link with target ../../x becomes
    // a/../../x, which cleans to ../x and is refused. The test is for "../" and not just "..", so
    // a name such as ..data passes.
    std::string resolved = CleanPath(ParentPath(path) + "/" + target);
    if (resolved == ".." || resolved.rfind("../", 0) == 0) {
      problems.push_back({path, "symbolic link pointing outside the root is not synchronized"});
      return;
    }
    snapshot[path] = Entry{.kind = EntryKind::Symlink, .target = std::move(target)};
  }

  // Takes over dirfd, which is closed on both ways out; callers must not close it. Each level
  // keeps its own descriptor open while its children are walked.
  void WalkDir(int dirfd, const std::string& path) {
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
      problems.push_back({path, "open folder: " + base::fs::ErrnoText(errno)});
      ::close(dirfd);
      return;
    }
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(dir)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      // Skipped at the top level only; a folder of that name deeper down is scanned like any
      // other.
      if (path.empty() && name == kStagingName) continue;
      names.emplace_back(name);
    }
    for (const auto& name : names) {
      std::string child = path.empty() ? name : path + "/" + name;
      struct stat st;
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry deleted between the listing and this call is simply absent, not a problem.
        if (errno != ENOENT) problems.push_back({child, "stat: " + base::fs::ErrnoText(errno)});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno != ENOENT) problems.push_back({child, "open folder: " + base::fs::ErrnoText(errno)});
          continue;
        }
        snapshot[child] = Entry{.kind = EntryKind::Directory};
        WalkDir(fd, child);
      } else if (S_ISREG(st.st_mode)) {
        if (AddCached(child, st)) continue;
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno != ENOENT) problems.push_back({child, "open: " + base::fs::ErrnoText(errno)});
          continue;
        }
        AddFile(fd, child, st);
        ::close(fd);
      } else if (S_ISLNK(st.st_mode)) {
        AddLink(dirfd, name.c_str(), child);
      } else {
        problems.push_back({child, "unsupported file type is not synchronized"});
      }
    }
    ::closedir(dir);
  }

 private:
  void Add(const std::string& path, const struct stat& st, CacheRecord rec) {
    snapshot[path] = Entry{.kind = EntryKind::File,
                           .executable = (st.st_mode & S_IXUSR) != 0,
                           .size = static_cast<uint64_t>(st.st_size),
                           .digest = rec.digest};
    cache[path] = std::move(rec);
  }

  Cache& old_;
  std::vector<char> buf_;
};

}  // namespace

base::Result<ScanOutcome> ScanTree(const std::string& root, Cache& cache) {
  Scanner s(cache);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fs::NewPathError("stat", root, errno);
  } else if (S_ISDIR(st.st_mode)) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fs::NewPathError("open", root, errno);
    s.snapshot[""] = Entry{.kind = EntryKind::Directory};
    s.WalkDir(fd, "");
  } else if (S_ISREG(st.st_mode)) {
    if (!s.AddCached("", st)) {
      int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::fs::NewPathError("open", root, errno);
      s.AddFile(fd, "", st);
      ::close(fd);
    }
  } else {
    return base::Errorf("root {} is neither a folder nor a file", base::Quote(root));
  }
  // AddFile has set the flag if a file was hashed. If none was, the new paths are a subset of the
  // old ones, so equal sizes mean equal caches; one file gone out of three gives 2 against 3 and
  // marks the change.
  if (s.cache.size() != cache.size()) s.changed = true;
  cache = std::move(s.cache);
  return ScanOutcome{.snapshot = std::make_shared<const Snapshot>(std::move(s.snapshot)),
                     .problems = std::move(s.problems),
                     .cache_changed = s.changed};
}

}  // namespace syncengine
