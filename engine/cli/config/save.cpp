// ConfigFile::Save: config.json is shared with the CLI, so it is written to
// a temporary file beside it and renamed over it, never changed in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "engine/cli/config/configfile.h"
#include "engine/cli/config/files.h"
#include "engine/cli/config/log.h"

namespace engine::cli::config {
namespace {

// Writes everything to a file descriptor.
class FdWriter : public base::Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Write(const char* p, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return NewPathError("write", name_, errno);
      }
      done += static_cast<size_t>(w);
    }
    return n;
  }
  using base::Writer::Write;

 private:
  int fd_;
  std::string name_;
};

// Creates dir/<prefix><random digits> exclusively with mode 0600.
base::Error CreateTemp(const std::string& dir, const std::string& prefix, int* fd, std::string* name) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = JoinPath(dir, prefix + std::to_string(rng()));
    int f = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *fd = f;
      *name = candidate;
      return base::Error();
    }
    if (errno != EEXIST) return NewPathError("open", candidate, errno);
  }
  return NewPathError("createtemp", JoinPath(dir, prefix + "*"), EEXIST);
}

// Gives dst the mode and owner of src, best effort: a first save keeps 0600,
// and a file owned by root (user or group 0) keeps this process's owner.
void copyFilePermissions(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return;
  mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0600;
  if (::chmod(dst.c_str(), mode) != 0) return;
  if (st.st_uid > 0 && st.st_gid > 0) {
    while (::chown(dst.c_str(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

base::Error ConfigFile::Save() {
  if (Filename.empty()) return base::New("Can't save config with empty filename");
  const std::string dir = DirName(Filename);
  if (auto err = MkdirAll(dir, 0700)) return err;

  int fd = -1;
  std::string temp;
  if (auto err = CreateTemp(dir, BaseName(Filename), &fd, &temp)) return err;

  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    if (::unlink(temp.c_str()) != 0) {
      Log(LogLevel::Debug, "Error cleaning up temp file",
          {{"error", NewPathError("remove", temp, errno).Message()}, {"file", temp}});
    }
    return err;
  };

  FdWriter w(fd, temp);
  if (auto err = SaveToWriter(w)) return fail(err);
  // On disk before the rename, so a crash leaves the old file or the new one.
  if (::fsync(fd) != 0) return fail(NewPathError("sync", temp, errno));
  int closed = ::close(fd);
  int close_errno = errno;
  fd = -1;
  if (closed != 0) return fail(base::Wrap(NewPathError("close", temp, close_errno), "error closing temp file"));

  // A config.json that is a symbolic link stays one: the file it points to
  // is replaced. A relative link is read from the link's own folder.
  std::string target = Filename;
  char link[4096];
  ssize_t n = ::readlink(Filename.c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string dest(link, static_cast<size_t>(n));
    target = dest.front() == '/' ? dest : JoinPath(dir, dest);
  }

  copyFilePermissions(target, temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    return fail(base::Errorf("rename {} {}: {}", temp, target, ErrnoText(code)));
  }
  return base::Error();
}

}  // namespace engine::cli::config
