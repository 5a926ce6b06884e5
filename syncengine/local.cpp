/*
 * Serves one side of a session straight from the local disk. Stage opens a temporary file, its
 * writer hashes what arrives, and Finish hands the file to the endpoint through Staged. Transition
 * then removes and creates entries, renaming staged files into place. Before it touches an entry
 * it compares the disk with the state the change expects, and a mismatch becomes a problem in the
 * result. The digest cache links the steps: Scan works with it, the comparison relies on it, and
 * each applied file change updates it.
 */
#include "syncengine/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "base/fs.h"
#include "syncengine/convert.h"
#include "syncengine/files.h"
#include "syncengine/hash.h"

namespace syncengine {

mode_t WithExecutable(mode_t mode, bool executable) {
  // A mode from stat also holds the file type; only the permission bits are kept.
  mode &= 07777;
  if (!executable) return mode & ~mode_t(0111);
  // Whoever may read may also execute: shifting the read bits by two puts them on the execute
  // bits. 0644 gives 0755, and 0640 gives 0750.
  return mode | ((mode & 0444) >> 2);
}

namespace {

std::string ErrText(const char* op, int code) { return std::string(op) + ": " + base::fs::ErrnoText(code); }

class LocalEndpoint;

// An open fd_ means the writer still owns its temporary file. Once fd_ is -1 the file has been
// handed over or deleted, and Abort does nothing, which is why the destructor can call it every
// time. The endpoint is held by plain pointer and must outlive Finish.
class LocalStageWriter : public StageWriter {
 public:
  LocalStageWriter(LocalEndpoint* ep, std::string path, std::string digest, std::string tmp, int fd)
      : ep_(ep), path_(std::move(path)), digest_(std::move(digest)), tmp_(std::move(tmp)), fd_(fd) {}
  ~LocalStageWriter() override { Abort(); }

  base::Error Write(std::string_view data) override {
    if (fd_ < 0) return base::New("stage writer closed");
    hasher_.Update(data);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fs::NewPathError("write", tmp_, errno);
      }
      done += static_cast<size_t>(n);
    }
    return base::Error();
  }

  // Defined after LocalEndpoint, whose full definition it needs.
  base::Error Finish() override;

  void Abort() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
      fd_ = -1;
    }
  }

 private:
  LocalEndpoint* ep_;
  std::string path_, digest_, tmp_;
  int fd_;
  Hasher hasher_;
};

class LocalEndpoint : public Endpoint {
 public:
  LocalEndpoint(std::string root, EndpointConfiguration config, std::string cache_path)
      : root_(std::move(root)), config_(Effective(config)), cache_path_(std::move(cache_path)) {
    if (!cache_path_.empty()) {
      // A cache file that is missing or cannot be parsed is no error; the endpoint starts with an
      // empty cache.
      if (auto data = base::fs::ReadFile(cache_path_)) {
        proto::Cache c;
        if (c.ParseFromString(*data)) cache_ = FromProto(c);
      }
    }
  }

  ~LocalEndpoint() override {
    // The files go first, because rmdir only takes empty folders.
    for (auto& [path, staged] : staged_) ::unlink(staged.tmp.c_str());
    RemoveStagingFolders();
  }

  base::Result<ScanOutcome> Scan(const base::Context& ctx) override {
    auto out = ScanTree(root_, cache_);
    if (out && out->cache_changed) SaveCache();
    return out;
  }

  base::Error Supply(const base::Context& ctx, const std::vector<std::string>& paths, ContentSink& sink) override {
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto e = ctx.Err()) return e;
      std::string full = Full(paths[i]);
      // Below the root a link is an entry of its own, so a file swapped for a link since the scan
      // fails to open instead of sending the link's target. The root itself may be a link.
      int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | (paths[i].empty() ? 0 : O_NOFOLLOW));
      if (fd < 0) {
        // One unreadable file is the sink's to note, and the loop goes on with the next. Only an
        // ended context or an error from the sink stops the whole call.
        if (auto e = sink.End(i, base::fs::NewPathError("open", full, errno))) return e;
        continue;
      }
      base::Error failure;
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = base::fs::NewPathError("read", full, errno);
          break;
        }
        if (n == 0) break;
        if (auto e = sink.Data(i, std::string_view(buf.data(), static_cast<size_t>(n)))) {
          ::close(fd);
          return e;
        }
      }
      ::close(fd);
      if (auto e = sink.End(i, failure)) return e;
    }
    return base::Error();
  }

  base::Result<std::unique_ptr<StageWriter>> Stage(const base::Context& ctx, const std::string& path,
                                                   const std::string& digest) override {
    auto dir = StagingFolder(path);
    if (!dir) return dir.error();
    // Numbered names avoid trouble with slashes or long names in path. O_TRUNC empties a file that
    // an earlier run left under the same number.
    std::string tmp = fmt::format("{}/{}", *dir, ++counter_);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::fs::NewPathError("open", tmp, errno);
    return std::unique_ptr<StageWriter>(std::make_unique<LocalStageWriter>(this, path, digest, tmp, fd));
  }

  void Staged(const std::string& path, std::string tmp, std::string digest, CacheRecord record) {
    auto it = staged_.find(path);
    // Staging a path again replaces the earlier content, whose temporary file nothing would
    // remember afterwards.
    if (it != staged_.end()) ::unlink(it->second.tmp.c_str());
    // Copied here because the next statement moves digest away.
    record.digest = digest;
    staged_[path] = {std::move(tmp), std::move(digest), std::move(record)};
  }

  // Works in two passes over the changes sorted by path, where a folder sorts before its contents.
  // If file "a" becomes a folder holding "a/b", the first pass removes the file, and the second
  // creates "a" and then "a/b". A change that fails is listed in problems and does not stop the
  // others.
  base::Result<TransitionResult> Transition(const base::Context& ctx, const std::vector<Change>& changes) override {
    TransitionResult result;
    result.applied.assign(changes.size(), false);
    std::vector<bool> failed(changes.size(), false);
    std::vector<bool> removed(changes.size(), false);
    std::vector<size_t> order(changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return changes[a].path < changes[b].path; });

    // Removals, deepest first: a folder is empty once its entries are gone.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const Change& c = changes[*it];
      // A change of kind is a removal followed by a creation; an entry that keeps its kind is left
      // for Create to update.
      bool replace = !c.old_entry.absent() && (c.new_entry.absent() || c.new_entry.kind != c.old_entry.kind);
      if (!replace) continue;
      if (auto e = Remove(c.path, c.old_entry)) {
        result.problems.push_back({c.path, e.Message()});
        failed[*it] = true;
        continue;
      }
      removed[*it] = true;
      // A replacement is not applied yet: its flag waits for the creation to succeed.
      if (c.new_entry.absent()) result.applied[*it] = true;
    }
    // Creations and updates, parents first.
    for (size_t i : order) {
      const Change& c = changes[i];
      if (failed[i] || c.new_entry.absent()) continue;
      // Once the old entry is removed, Create must expect an empty path.
      const Entry& old = removed[i] ? kAbsent : c.old_entry;
      if (auto e = Create(c.path, old, c.new_entry)) {
        result.problems.push_back({c.path, e.Message()});
        continue;
      }
      result.applied[i] = true;
    }
    // Leftovers of failed changes go too, so their content must be staged again before another
    // attempt. The verified folders are forgotten because others may alter them between
    // transitions.
    for (auto& [path, staged] : staged_) ::unlink(staged.tmp.c_str());
    staged_.clear();
    verified_.clear();
    RemoveStagingFolders();
    SaveCache();
    return result;
  }

  std::string root_;

 private:
  static inline const Entry kAbsent{};

  struct StagedFile {
    std::string tmp;
    std::string digest;
    // The staged file as stat saw it; a rename and a mode change keep the
    // inode and modification time, so this is the landed file's record.
    CacheRecord record;
  };

  std::string Full(const std::string& path) const { return path.empty() ? root_ : root_ + "/" + path; }

  // Files below the root stage inside it; a root that is a file stages in
  // a folder beside it.
  std::string StagingPathFor(const std::string& path) const {
    if (!path.empty()) return root_ + "/" + kStagingName;
    // A rename cannot cross file systems, so the folder sits next to the root. For the root
    // "/r/notes" it lies in "/r" and its name ends in "-notes".
    return base::fs::JoinPath(base::fs::DirName(root_), std::string(kStagingName) + "-" + base::fs::BaseName(root_));
  }

  base::Result<std::string> StagingFolder(const std::string& path) {
    std::string dir = StagingPathFor(path);
    if (staging_dirs_.count(dir)) return dir;
    if (!path.empty()) {
      struct stat st;
      if (::stat(root_.c_str(), &st) != 0) {
        // The root appears with the first transfer into it.
        if (auto e = base::fs::MkdirAll(root_, config_.default_directory_mode)) return e;
        ::chmod(root_.c_str(), config_.default_directory_mode);
      }
    }
    // A folder left from before is fine; the lstat below decides whether it really is one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fs::NewPathError("mkdir", dir, errno);
    // Whoever else writes into the root must not redirect our writes.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::Errorf("staging folder {} is not a folder", base::Quote(dir));
    staging_dirs_.insert(dir);
    return dir;
  }

  void RemoveStagingFolders() {
    // rmdir refuses a folder that still holds something, so foreign files in it survive.
    for (const auto& d : staging_dirs_) ::rmdir(d.c_str());
    staging_dirs_.clear();
  }

  // Whether path still holds what the last scan saw as expected.
  base::Error Check(const std::string& path, const Entry& expected, struct stat* out = nullptr) {
    std::string full = Full(path);
    struct stat st;
    // The root may be reached through a link, while below it the link itself is the entry to
    // compare.
    int rc = path.empty() ? ::stat(full.c_str(), &st) : ::lstat(full.c_str(), &st);
    if (rc != 0) {
      if (errno == ENOENT && expected.absent()) return base::Error();
      return base::New(ErrText("stat", errno));
    }
    if (out) *out = st;
    auto modified = [] { return base::New("modified since it was scanned"); };
    switch (expected.kind) {
      case EntryKind::Absent: return base::New("created since it was scanned");
      case EntryKind::Directory: return S_ISDIR(st.st_mode) ? base::Error() : modified();
      case EntryKind::Symlink: {
        if (!S_ISLNK(st.st_mode)) return modified();
        std::string target(4096, '\0');
        ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        // readlink adds no terminator, so the comparison uses the length it returned.
        if (n < 0 || std::string_view(target.data(), static_cast<size_t>(n)) != expected.target) return modified();
        return base::Error();
      }
      case EntryKind::File: {
        if (!S_ISREG(st.st_mode)) return modified();
        // The content is not read again. The file counts as unchanged when the cache holds the
        // expected digest for it and device, inode, size and modification time all match. A file
        // with no cache record counts as modified.
        auto it = cache_.find(path);
        CacheRecord now = RecordOf(st);
        if (it == cache_.end() || it->second.digest != expected.digest || it->second.device != now.device ||
            it->second.inode != now.inode || it->second.size != now.size || it->second.mtime_ns != now.mtime_ns)
          return modified();
        return base::Error();
      }
    }
    return base::Error();
  }

  // Every folder between the root and path must still be a folder: one
  // replaced by a link would carry the change outside the root.
  base::Error CheckParents(const std::string& path) {
    // For "a/b/c" this checks "a" and then "a/b"; a path without a slash has nothing to check.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string parent = path.substr(0, slash);
      if (verified_.count(parent)) continue;
      struct stat st;
      if (::lstat(Full(parent).c_str(), &st) != 0) return base::New(ErrText("stat parent", errno));
      if (!S_ISDIR(st.st_mode)) return base::Errorf("parent {} is no longer a folder", base::Quote(parent));
      verified_.insert(parent);
    }
    return base::Error();
  }

  base::Error Remove(const std::string& path, const Entry& old) {
    if (auto e = CheckParents(path)) return e;
    if (path.empty() && old.kind == EntryKind::Directory) return base::New("the root folder is not removed");
    if (auto e = Check(path, old)) return e;
    std::string full = Full(path);
    // The folder may have been verified as a parent of entries removed before it. Whatever takes
    // its place must be checked afresh.
    verified_.erase(path);
    int rc = old.kind == EntryKind::Directory ? ::rmdir(full.c_str()) : ::unlink(full.c_str());
    if (rc != 0) {
      // Something that was not part of the changes has appeared inside, so the folder stays.
      if (errno == ENOTEMPTY || errno == EEXIST) return base::New("folder holds new content");
      // An entry that vanished after the check is as good as removed.
      if (errno != ENOENT) return base::New(ErrText("remove", errno));
    }
    cache_.erase(path);
    return base::Error();
  }

  base::Error Create(const std::string& path, const Entry& old, const Entry& e) {
    if (auto err = CheckParents(path)) return err;
    std::string full = Full(path);
    struct stat st{};
    // Staging may have made the root already.
    if (path.empty() && old.absent() && e.kind == EntryKind::Directory && ::stat(full.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      return base::Error();
    // A new file below the root skips Check, because the no-replace rename further down tests and
    // moves in one step. In the other cases Check also fills st, whose mode is used later.
    bool atomic_create = old.absent() && e.kind == EntryKind::File && !path.empty();
    if (!atomic_create)
      if (auto err = Check(path, old, &st)) return err;
    switch (e.kind) {
      case EntryKind::Directory: {
        if (old.kind == EntryKind::Directory) return base::Error();
        // mkdir reduces the mode by the umask, so the chmod afterwards sets it in full.
        mode_t mode = config_.default_directory_mode;
        if (path.empty()) {
          if (auto err = base::fs::MkdirAll(full, mode)) return err;
        } else if (::mkdir(full.c_str(), mode) != 0) {
          return base::New(ErrText("mkdir", errno));
        }
        ::chmod(full.c_str(), mode);
        return base::Error();
      }
      case EntryKind::Symlink: {
        if (old.kind == EntryKind::Symlink) {
          // A link's target cannot be edited, so a new link is made beside the old one and renamed
          // over it. The path never goes missing meanwhile. The unlink clears a leftover from an
          // interrupted run.
          std::string tmp = full + ".qvsync-link";
          ::unlink(tmp.c_str());
          if (::symlink(e.target.c_str(), tmp.c_str()) != 0) return base::New(ErrText("symlink", errno));
          if (::rename(tmp.c_str(), full.c_str()) != 0) {
            int code = errno;
            ::unlink(tmp.c_str());
            return base::New(ErrText("rename", code));
          }
          return base::Error();
        }
        if (::symlink(e.target.c_str(), full.c_str()) != 0) return base::New(ErrText("symlink", errno));
        return base::Error();
      }
      case EntryKind::File: {
        if (old.kind == EntryKind::File && old.digest == e.digest) {
          // Only the executable bit changed.
          if (::chmod(full.c_str(), WithExecutable(st.st_mode, e.executable)) != 0)
            return base::New(ErrText("chmod", errno));
          // The record is taken afresh, so the next Check compares against the file as it is now.
          if (::lstat(full.c_str(), &st) == 0) {
            CacheRecord r = RecordOf(st);
            r.digest = e.digest;
            cache_[path] = std::move(r);
          }
          return base::Error();
        }
        auto it = staged_.find(path);
        // Content staged for another version of the file must not land under this change.
        if (it == staged_.end() || it->second.digest != e.digest) return base::New("content was not staged");
        // An updated file keeps its own permissions and a new one gets the configured default; the
        // execute bits then follow the entry. Setting them before the rename means the file never
        // shows up with the staging mode 0600.
        mode_t mode = old.kind == EntryKind::File ? st.st_mode : config_.default_file_mode;
        if (::chmod(it->second.tmp.c_str(), WithExecutable(mode, e.executable)) != 0)
          return base::New(ErrText("chmod", errno));
        // A file that appeared since the scan is never replaced unseen.
        unsigned flags = old.absent() ? RENAME_NOREPLACE : 0;
        int rc = ::renameat2(AT_FDCWD, it->second.tmp.c_str(), AT_FDCWD, full.c_str(), flags);
        if (rc != 0 && errno == EINVAL && flags) {
          // A file system without no-replace renames: check, then rename.
          if (auto err = Check(path, old)) return err;
          rc = ::rename(it->second.tmp.c_str(), full.c_str());
        }
        if (rc != 0) {
          if (errno == EEXIST) return base::New("created since it was scanned");
          return base::New(ErrText("rename", errno));
        }
        cache_[path] = std::move(it->second.record);
        staged_.erase(it);
        return base::Error();
      }
      case EntryKind::Absent: break;
    }
    return base::Error();
  }

  void SaveCache() {
    if (cache_path_.empty()) return;
    proto::Cache c;
    ToProto(cache_, &c);
    // A failed save is ignored, since the cache in memory stays valid.
    WriteFileAtomic(cache_path_, c.SerializeAsString()).Ignore();
  }

  EndpointConfiguration config_;
  std::string cache_path_;
  Cache cache_;
  std::map<std::string, StagedFile> staged_;
  std::set<std::string> staging_dirs_;
  std::set<std::string> verified_;  // folders checked by this transition
  // Never reset, so one endpoint does not use a temporary name twice.
  uint64_t counter_ = 0;
};

// Closes the file whatever the outcome. Because fd_ is then -1, Abort no longer cleans up, so each
// failure after that point deletes the temporary file itself.
base::Error LocalStageWriter::Finish() {
  if (fd_ < 0) return base::New("stage writer closed");
  struct stat st;
  int rc = ::fstat(fd_, &st);
  // Kept now, as close may change errno.
  int code = errno;
  ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    ::unlink(tmp_.c_str());
    return base::fs::NewPathError("stat", tmp_, code);
  }
  if (hasher_.Final() != digest_) {
    ::unlink(tmp_.c_str());
    return base::Errorf("content of {} changed while it was sent", base::Quote(path_));
  }
  // The stat was taken after the last write, so the record holds the final size and modification
  // time.
  ep_->Staged(path_, tmp_, digest_, RecordOf(st));
  return base::Error();
}

}  // namespace

// With an empty cache_path the digest cache lives in memory only: nothing is loaded at the start
// and nothing is saved.
std::unique_ptr<Endpoint> NewLocalEndpoint(std::string root, EndpointConfiguration config, std::string cache_path) {
  return std::make_unique<LocalEndpoint>(std::move(root), config, std::move(cache_path));
}

}  // namespace syncengine
